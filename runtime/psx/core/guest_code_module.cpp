/*
 * Turns bytes that a CD transfer has put in main RAM into code images which the catalog tells
 * apart by their SHA-256. Both publishing paths check their range, hash it and register it through
 * the same helper. One digests the title's whole declared window, and only while the catalog
 * resolves no image there; the other digests exactly the bytes that landed. Both read RAM directly
 * by physical offset, so the data must already be in place when they are called.
 */
#include "psx/core/guest_code_module.h"

#include "cpu/execution.h"
#include "psx/cd/stock_libcd.h"
#include "psx/core/core.h"
#include "psx/game/game_runtime.h"
#include "tallow/log.h"
#include "tallow/sha.h"

namespace psx::code_module {

Digest digest(std::span<const std::uint8_t> bytes) {
    const tallow::content::Sha256Digest sha = tallow::content::sha256(bytes);
    Digest out;
    out.hex = tallow::content::sha256_hex(sha);
    // Each step shifts the earlier bytes up by eight bits: a hash beginning 01 02 03 04 05 06 07
    // 08 gives 0x0102030405060708.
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
    // A landing that only overlaps an edge of the window is ignored, not clipped.
    if (landed.begin < window.begin || landed.end > window.end) return;
    if (window.end > kRamSize) {
        tallow::error(
            "code-module",
            "guest code module window 0x{:08X}..0x{:08X} does not lie in the 0x{:X} bytes of main RAM; "
            "nothing is activated",
            window.begin, window.end, kRamSize);
        return;
    }
    // An image already over the window ends the work here, before the costly hash, so later
    // landings do not register it again.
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

std::optional<Digest> publishStockReadLanding(Core& core, const psx::cd::StockReadLanding& landing,
                                              GuestAddressRange window) {
    const std::uint32_t offset = landing.destination & 0x1FFFFFFFu;
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
    // sum. With offset 0x1FFF00, 0x100 bytes remain: a landing of 0x100 passes and one of 0x101 is
    // refused.
    if (offset > kRamSize - 1 || landing.byteCount == 0 || kRamSize - offset < landing.byteCount) {
        constexpr const char* kReason = "the landed range is empty or does not fit guest main RAM";
        psx::cpu::ExecutionResult fault;
        fault.reason = psx::cpu::ExecutionExitReason::fault;
        fault.pc = core.regs.pc;
        fault.detail = std::string("stock CdRead landing refused: ") + kReason;
        psx::cpu::requestExecutionExit(core, std::move(fault));
        tallow::error("cd", "stock CdRead landing of {} byte(s) at 0x{:08X} from LBA {} was NOT published as an image: {}",
                      landing.byteCount, landing.destination, landing.firstLba, kReason);
        return std::nullopt;
    }
    const GuestAddressRange landed{offset, offset + landing.byteCount};
    // A landing outside a declared window is no error: the caller gets nullopt without a fault
    // exit.
    if (!window.empty() && (landed.begin < window.begin || landed.end > window.end)) return std::nullopt;
    Digest d = digest(std::span<const std::uint8_t>(core.ram + landed.begin, landed.size()));
    const psx::cpu::ImageIdentity identity = activate(core, "CD read", landed, d);
    tallow::debug("cd", "stock CdRead of {} sector(s) from LBA {} published as image {} generation {}: "
                        "0x{:08X}..0x{:08X}, SHA-256 {}",
                  landing.sectorCount, landing.firstLba, identity.image, identity.generation, landed.begin, landed.end,
                  d.hex);
    return d;
}

} // namespace psx::code_module
