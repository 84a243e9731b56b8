#include "psx/core/guest_code_module.h"

#include "psx/core/core.h"
#include "psx/game/game_runtime.h"
#include "tallow/log.h"
#include "tallow/sha.h"

namespace psx::code_module {

Digest digest(std::span<const std::uint8_t> bytes) {
    const tallow::content::Sha256Digest sha = tallow::content::sha256(bytes);
    Digest out;
    out.hex = tallow::content::sha256_hex(sha);
    for (int i = 0; i < 8; ++i)
        out.prefix = (out.prefix << 8) | sha[static_cast<std::size_t>(i)];
    return out;
}

psx::cpu::ImageIdentity activate(Core& core, std::string_view name, GuestAddressRange range,
                                 const Digest& digest) {
    std::string full(name);
    full += " SHA-256 ";
    full += digest.hex;
    return core.imageCatalog().activate(full, range, digest.prefix);
}

void publishLanding(Core& core, GuestAddressRange landed) {
    const GuestAddressRange window = core.runtime.guestCodeModuleWindow();
    if (landed.empty() || window.empty()) return;
    if (landed.begin < window.begin || landed.end > window.end) return;
    if (window.end > kRamSize) {
        tallow::error(
            "code-module",
            "guest code module window 0x{:08X}..0x{:08X} does not lie in the 0x{:X} bytes of main RAM; "
            "nothing is activated",
            window.begin, window.end, kRamSize);
        return;
    }
    if (core.imageCatalog().resolve(window)) return;
    const Digest d = digest(std::span<const std::uint8_t>(core.ram + window.begin, window.size()));
    const psx::cpu::ImageIdentity identity = activate(core, "guest-code-module", window, d);
    tallow::info(
        "code-module",
        "activated guest code module 0x{:08X}..0x{:08X} (image {} generation {}) after a CD transfer "
        "landed at 0x{:08X}",
        window.begin | 0x80000000u, window.end | 0x80000000u, identity.image, identity.generation,
        landed.begin | 0x80000000u);
}

} // namespace psx::code_module
