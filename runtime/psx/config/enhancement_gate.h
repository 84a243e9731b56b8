#pragma once
// The one place a title asks whether an enhancement may act: never in a comparison run or under an
// invalid run mode. Each outcome for a wanted enhancement (active, suppressed, refused) is logged once
// per enhancement; one not wanted is turned down without a line.
#include "tallow/cvar.h"

namespace psx::config {

bool enh_gate(const char* name, bool wanted);
bool enh(const tallow::cvar::Var<bool>& variable);
long enh_int(const tallow::cvar::Var<long>& variable);
bool enh_named(const char* name);

} // namespace psx::config
