#include "runtime/catalog.h"

#include "psx/catalog/single_title_catalog.h"
#include "psx/game/crt0_boot.h"
#include "runtime/runtime.h"

namespace kr {

// The digest stays empty until the game's boot executable is measured (the SHA-256 of the provisioned
// file): selection then checks the serial, the size and the six header values, and judges the start-up
// code as the native start will judge it, so that no disc is accepted that cannot start.
const psx::host::TitleIdentity kTitleIdentity{
    .name = "Kestrava",
    .serial = "DISC_001.01",
    .userDataSlug = "kestrava",
    .executableSize = 0x120000,
    .executableSha256 = "",
    .entry = 0x800dae8c,
    .globalPointer = 0,
    .textAddress = 0x80010000,
    .textSize = 0x11f800,
    .stackAddress = 0x801ffff0,
    .stackOffset = 0,
    .discEnvVar = "ZENTRIX_KR_DISC",
    .discBootFile = "DISC_001.01",
    .startUpRefusal = psx::game::crt0ImageRefusal,
};

const psx::game::HostIdentity kHostIdentity{.memoryCardPath = "scratch/saves/kestrava.mcr",
                                            .userDataSlug = "kestrava"};

std::unique_ptr<psx::host::TitleCatalog> createCatalog() {
    return std::make_unique<psx::host::SingleTitleCatalog>(kTitleIdentity, "scratch/bin",
                                                           std::make_unique<Runtime>());
}

} // namespace kr
