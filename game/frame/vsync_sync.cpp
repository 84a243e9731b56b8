/*
 * Serves the guest's VSync calls natively and delivers display fields. A negative mode is a query,
 * mode 1 gives the hsync count without waiting, and the other modes wait inside a guest task
 * through coroutine yields and a closing frame-boundary exit. deliverField runs the guest's
 * class-0 handler, which advances the field counter that those waits record, then services pads,
 * sound and the picture. A wait outside a task, or a field that cannot advance the counter, logs
 * an error and aborts.
 */
#include "frame/vsync_sync.h"

#include "execution/bios_threads.h"
#include "execution/guest_execution.h"
#include "input/input_path.h"

#include "cpu/execution.h"
#include "cpu/image_identity.h"
#include "cpu/native_dispatch.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/hle/stock_vsync.h"
#include "tallow/log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace kr::vsync {
namespace {

using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr const char* kChannel = "kr-vsync";
constexpr std::uint32_t kRetraceBit = 0x40;

// Process-wide: how often a counted VSync found the retrace bit of the GPU status set, and of how many.
std::uint32_t g_retraceGateHits = 0;
std::uint32_t g_vsyncCalls = 0;

// The same binding the runtime's registration makes; the query answer is the stock service's.
constexpr psx::hle::StockVSync kStockVSync{kVSync, kVblankCounter};

// Does not return, so the code after the task check in serveVSync can rely on running inside a
// task.
[[noreturn]] void refuseWait(std::uint32_t ra, std::int32_t mode) {
    tallow::error(kChannel,
                  "libetc VSync 0x{:08X} was reached from 0x{:08X} with mode {}, which this owner cannot serve: {}. "
                  "The measured contract is in game/frame/vsync_sync and every address in it comes from "
                  "DISC_001.01.",
                  kVSync, ra, mode,
                  "a positive VSync mode is a field wait, and this port expresses a field wait as a typed "
                  "FrameBoundary exit that only a retail task's own turn loop can consume. The caller is not inside "
                  "one, so there is nothing to consume it: the main thread's field cadence is "
                  "kr::frame::FrameDriver's, and the retail main loop's own VSync(0) at 0x80012048 is replaced by "
                  "that driver rather than executed");
    std::abort();
}

} // namespace

std::uint32_t retraceGateHits() {
    return g_retraceGateHits;
}
std::uint32_t vsyncCalls() {
    return g_vsyncCalls;
}

void registerOverrides(Core& core) {
    psx::cpu::installNativeOverride(core, kVSync, "vsync::serveVSync", serveVSync, psx::cpu::NativeReturn::Values);
}

void serveVSync(Core* core) {
    if (core == nullptr) {
        tallow::error(kChannel, "libetc VSync 0x{:08X} owner received a null Core", kVSync);
        std::abort();
    }
    Core& c = *core;
    const auto mode = static_cast<std::int32_t>(c.regs.r[psx::cpu::kA0]);
    const std::uint32_t ra = c.regs.r[kRa];
    const std::uint32_t gpu = c.mem_r32(c.mem_r32(kGpuStatusPointer));
    // Keeping 16 bits makes the difference survive a counter wrap: baseline 0xFFF0 and counter
    // 0x0005 give 0x15, or 21 hsyncs. It is taken before any yield, so the result covers the time
    // up to the call, not the wait itself.
    const std::uint32_t hsyncs = (c.mem_r32(c.mem_r32(kHsyncCounterPointer)) - c.mem_r32(kHsyncBaseline)) & 0xFFFFu;

    // Queries leave before the counters below, so they do not appear in the call statistics.
    if (mode < 0) {
        kStockVSync.serve(c);
        tallow::debug(kChannel, "VSync({}) query -> field {} (ra=0x{:08X})", mode, c.regs.r[kV0], ra);
        return;
    }
    ++g_vsyncCalls;
    if ((gpu & kRetraceBit) != 0) ++g_retraceGateHits;

    // Mode 1 goes straight to the result: it needs no task, leaves the baseline alone and requests
    // no exit.
    if (mode != 1) {
        bios_threads::Service& threads = bios_threads::from(c);
        if (threads.current < 1 || threads.current > 3) refuseWait(ra, mode);
        // The exit at the end stands for one field, so the loop yields one time fewer: mode 3
        // yields twice and then exits, mode 2 yields once, and mode 0 does not yield.
        for (std::int32_t i = 1; i < mode; ++i)
            yieldField(c, ra, threads);
        // Written after the yields, so the next call measures from the latest resume rather than
        // from the start of this wait.
        c.mem_w32(kLastVSyncField, c.mem_r32(kVblankCounter), psx::cpu::ExecutableWriteSource::mapped_store);
        c.mem_w32(kHsyncBaseline, c.mem_r32(c.mem_r32(kHsyncCounterPointer)),
                  psx::cpu::ExecutableWriteSource::mapped_store);
    }
    // Set after the loop, because yieldField leaves 0 in v0.
    c.regs.r[kV0] = hsyncs;
    const std::int32_t fields = mode == 1 ? 0 : mode == 0 ? 1 : mode;
    tallow::debug(kChannel,
                  "VSync({}) -> {} field(s), result {}, ra=0x{:08X}, GPUSTAT=0x{:08X} retrace gate {} ({} of {} call(s) "
                  "have armed it; the host GPUSTAT cannot set bit 6, so the retail spin at 0x800E4EA0 is not entered)",
                  mode, fields, hsyncs, ra, gpu, (gpu & kRetraceBit) != 0 ? "ARMED" : "clear", g_retraceGateHits,
                  g_vsyncCalls);
    // Requested last, once v0 and the libetc words hold their final values.
    if (mode != 1)
        psx::cpu::requestExecutionExit(c, psx::cpu::ExecutionResult{psx::cpu::ExecutionExitReason::frameBoundary, ra,
                                                                    0, "Kestrava libetc VSync field boundary"});
}

// Compares r31 before switching. In serveVSync's loop this also catches a resume that came back
// with other registers, since the next round would see a different r31 and abort.
void yieldField(Core& core, unsigned ra, bios_threads::Service& threads) {
    if (core.regs.r[kRa] != ra) {
        tallow::error(kChannel,
                      "a field wait was asked for from 0x{:08X} while the guest's own return address is 0x{:08X}; a "
                      "`jal`ed leaf resumes at r[31], so one of the two is wrong",
                      ra, core.regs.r[kRa]);
        std::abort();
    }
    threads.yieldToMain();
    core.regs.r[kV0] = 0;
}

// Fields 0, 64, 128 and so on scan the table; the others return at once. Entries are 4-byte words,
// so class 3 is at 0x8011cb98 + 12 = 0x8011cba4. Empty slots are skipped, and a handler outside
// the code images is logged and counted without stopping the scan.
void censusIrqTable(Core* core, unsigned field) {
    if (field % kIrqCensusStride != 0) return;
    unsigned populated = 0;
    unsigned outside = 0;
    for (std::uint32_t cls = 0; cls < kIrqClassCount; ++cls) {
        const std::uint32_t slot = kSetInterruptTable + 4 * cls;
        const std::uint32_t handler = core->mem_r32(slot);
        if (handler == 0) continue;
        ++populated;
        if (core->imageCatalog().resolve(handler)) {
            tallow::debug(kChannel,
                          "IRQ class {} handler 0x{:08X} is executable; {} of {} classes populated, {} outside a code "
                          "image",
                          cls, handler, populated, kIrqClassCount, outside);
        } else {
            ++outside;
            tallow::error(kChannel,
                          "IRQ class {} handler at [0x{:08X}] is 0x{:08X}, which is in NO loaded code image (the image "
                          "is 0x80010000..0x8012F800). Delivering this class would fault. field {}",
                          cls, slot, handler, field);
        }
    }
    // Composed on the stack: a steady field, this one included, allocates nothing.
    fmt::memory_buffer line;
    fmt::format_to(fmt::appender(line),
                   "IRQ table census at field {}: scanned {} of {} classes, {} populated, {} outside every code image "
                   "(stride {})",
                   field, kIrqClassCount, kIrqClassCount, populated, outside, kIrqCensusStride);
    tallow::log(tallow::Level::info, kChannel, std::string_view(line.data(), line.size()));
}

void deliverField(Core& core) {
    const std::uint32_t before = core.mem_r32(kVblankCounter);
    // Read from guest memory on each field, so a handler the game installs later is the one that
    // runs.
    const std::uint32_t handler = core.mem_r32(kSetInterruptTable);
    if (handler == 0) {
        tallow::error(kChannel,
                      "no class-0 handler registered at [0x{:08X}]; refusing a field with no interrupt to deliver it "
                      "(kVblankHandler 0x{:08X} was the boot registrant)",
                      kSetInterruptTable, kVblankHandler);
        std::abort();
    }
    censusIrqTable(&core, before);
    // The handler runs as an interrupt: whatever it leaves in the registers, the interrupted state is kept.
    const GuestRegisters interrupted = core.regs;
    guest::callWithoutKnownReturn(&core, handler);
    core.regs = interrupted;
    const std::uint32_t after = core.mem_r32(kVblankCounter);
    // Tested for change rather than growth, so a wrap from 0xFFFFFFFF to 0 still counts as
    // progress.
    if (after == before) {
        tallow::error(kChannel,
                      "IRQ-0 handler 0x{:08X} failed to advance [0x{:08X}] ({} -> {}); refusing a wait that can never "
                      "complete",
                      handler, kVblankCounter, before, after);
        std::abort();
    }
    Game& game = *core.game;
    // The two observations bracket the pad service, so comparing their log lines shows what it
    // changed. The guest handler has already run by then, and the frame is committed last.
    input_path::observeField(core, "pre-service");
    game.pad.serviceFrame();
    input_path::observeField(core, "post-service");
    game.audio.frame();
    game.framePresenter.commit(&core, 1);
    tallow::debug(kChannel, "native field {} -> {}", before, after);
}

} // namespace kr::vsync
