#pragma once
// Kestrava's identity and its catalog: what the product host runs. The identity admits an executable of
// the game's size, PS-X EXE header and start-up code; its digest stays empty until the game's boot
// executable is measured, so until then any executable of that shape is admitted, whatever its other
// bytes. The catalog owns the title's runtime object for the whole process. Main thread only.
#include "psx/game/game_runtime.h"
#include "psx/host/title_catalog.h"

#include <memory>

namespace kr {

extern const psx::host::TitleIdentity kTitleIdentity;
extern const psx::game::HostIdentity kHostIdentity;

// The catalog over kTitleIdentity, provisioned under "scratch/bin", owning a new kr::Runtime.
std::unique_ptr<psx::host::TitleCatalog> createCatalog();

} // namespace kr
