#pragma once
// The title's four enhancement switches: widescreen presentation, two-player co-op, fast disc waits and
// the briefing skip. Each is a layered configuration variable (default, settings file, environment,
// runtime) whose environment name is its own name; callers read it afresh on every use through the
// runtime's enhancement gate (psx::config::enh, psx::config::enh_int), which turns every enhancement off
// in a comparison run, so a change from the menu or the debug console acts at the next read. Co-op is
// also the title's one integer setting in the overlay menu. Any thread may read; writes come from the
// configuration layers.
#include "psx/game/game_runtime.h"
#include "tallow/cvar.h"

#include <span>

namespace kr {

// "ZENTRIX_KR_WIDESCREEN", on by default.
tallow::cvar::Var<bool>& widescreenCvar();
// "ZENTRIX_KR_COOP", 0 by default; any value but 0 turns co-op on.
tallow::cvar::Var<long>& coopCvar();
// "ZENTRIX_KR_FASTWAIT", on by default.
tallow::cvar::Var<bool>& fastWaitCvar();
// "ZENTRIX_KR_SKIP", on by default.
tallow::cvar::Var<bool>& skipCvar();

// Whether the co-op variable, through the enhancement gate, is not 0.
bool coopOn();

// The co-op row of the overlay menu: "coop", values 0 and 1 shown as "Off" and "On".
std::span<const psx::game::TitleIntSetting> titleIntSettings();

} // namespace kr
