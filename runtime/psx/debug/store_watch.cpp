/*
 * Logs guest stores that fall into one armed address range. configure takes the range and the
 * output options from the settings, arm stores the bounds as physical addresses, and observe
 * converts each store's address the same way before comparing, so the segment a store goes through
 * does not matter.
 */
#include "psx/debug/store_watch.h"

#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/debug/host_backtrace.h"
#include "psx/game/game.h"
#include "tallow/log.h"

namespace psx::debug {

namespace {
constexpr const char* kStoreWatchChannel = "cw";
constexpr int kBacktraceFrames = 32;
} // namespace

void StoreWatch::configure() {
    const psx::config::StoreWatchSettings settings = psx::config::store_watch();
    limit = settings.limit;
    withRegisters = settings.registers;
    withBacktrace = settings.backtrace;
    // The limit and output flags are already set by now, so they also apply to a range armed later
    // through arm.
    if (settings.text.empty()) return;
    if (!settings.range) {
        tallow::error(kStoreWatchChannel, "ZENTRIX_CW='{}' is not a 'lo,hi' pair; no watch is armed", settings.text);
        return;
    }
    arm({settings.range->first, settings.range->second});
}

void StoreWatch::arm(GuestAddressRange range) {
    lo = physicalAddress(range.begin);
    hi = physicalAddress(range.end);
    // Numbering and the limit start afresh with each newly armed range.
    hits = 0;
    tallow::info(kStoreWatchChannel, "watch [{:08X},{:08X})", displayAddress(lo), displayAddress(hi));
}

std::uint32_t StoreWatch::displayAddress(std::uint32_t physical) {
    physical = physicalAddress(physical);
    // Main RAM is shown in its 0x80000000 form, other addresses as physical.
    return isMainRamAddress(physical) ? 0x80000000u + mainRamOffset(physical) : physical;
}

void StoreWatch::observe(Core& core, GuestStore store) {
    const std::uint32_t a = physicalAddress(store.address);
    // The end is exclusive, so equal bounds match nothing.
    if (a < lo || a >= hi) return;
    ++hits;
    // A limit of 0 means no limit. With a limit of 3, hits 1 to 3 are logged; later ones only
    // raise the count.
    if (limit > 0 && hits > limit) return;
    const std::uint32_t field = core.game != nullptr ? core.game->presenter.builds : 0;
    tallow::info(kStoreWatchChannel, "#{} f{} store w{} [{:08X}]={:08X} pc={:08X} ra={:08X} sp={:08X}", hits, field,
                 store.width, displayAddress(a), store.value, core.regs.pc, core.regs.r[psx::cpu::kRa],
                 core.regs.r[psx::cpu::kSp]);
    if (withRegisters) {
        tallow::Line line;
        line.append("  gprs:");
        for (std::size_t i = 0; i < psx::cpu::kGprNames.size(); ++i)
            line.add(" {}={:08X}", psx::cpu::kGprNames[i], core.regs.r[i]);
        line.flush(tallow::Level::info, kStoreWatchChannel);
    }
    if (withBacktrace) zentrix::host::logBacktrace(kBacktraceFrames);
}

} // namespace psx::debug
