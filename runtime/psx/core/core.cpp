/*
 * Builds the emulated machine's parts in dependency order and carries interrupts and kernel events
 * to the Game. Interrupts collect in I_STAT, and the guest's mask is applied only when pending
 * ones are asked for. Kernel events are delivered at once, unless translated code is running; then
 * they wait in a bounded queue until deliverDeferredKernelEvents empties it. The Game is attached
 * after construction, and using these paths before that aborts.
 */
#include "psx/core/core.h"

#include "cpu/execution.h"
#include "cpu/function_reach.h"
#include "cpu/native_dispatch.h"
#include "cpu/override_differential.h"
#include "cpu/recomp_executor.h"
#include "psx/config/config.h"
#include "psx/debug/ot_attr.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"
#include "tallow/log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

Core::Core(psx::game::GameRuntime& runtime_)
    : runtime(runtime_), gpu_(std::make_unique<psx::gpu::GpuDevice>()),
      hostPackets_(std::make_unique<psx::gpu::HostPackets>()), otTables_(std::make_unique<psx::gpu::OtTables>()) {
    regs = GuestRegisters{};
    std::memset(ram, 0, sizeof ram);
    std::memset(scratch, 0, sizeof scratch);
    // Built before any part that could make a store, since every typed store consults it; it reads its
    // settings last.
    storeWatch_ = std::make_unique<psx::debug::StoreWatch>();
    otAttr_ = std::make_unique<psx::debug::OtAttr>();

    executionControl_ = std::make_unique<psx::cpu::ExecutionControl>();
    catalog_ = std::make_unique<psx::cpu::ImageCatalog>(dispatchEpoch);
    executor_ = std::make_unique<psx::cpu::RecompExecutor>(*this, &psx::config::recomp_fallback_policy);
    dispatcher_ = std::make_unique<psx::cpu::NativeDispatcher>(*this);
    // A plain pointer to the executor that executor_ owns, so it must be cleared before the
    // executor goes.
    codeInvalidation_ = executor_.get();

    // A configuration error is logged and leaves the comparison unattached, but the Core still
    // starts. Without selectors nothing is attached and nothing is logged.
    psx::cpu::OverrideDifferentialConfig differential = psx::config::override_differential_config();
    if (differential.error) {
        tallow::error("override-diff", "REFUSED, not armed: {}", *differential.error);
    } else if (!differential.selectors.empty()) {
        dispatcher_->attachDifferential(
            std::make_unique<psx::cpu::OverrideDifferential>(*this, std::move(differential)));
    }

    const std::string reachPath = psx::config::function_reach_report_path();
    if (!reachPath.empty())
        executor_->attachFunctionReach(std::make_unique<psx::cpu::FunctionReach>(*catalog_, reachPath));

    storeWatch_->configure();
}

Core::~Core() {
    // Nothing invalidates through the executor once its destruction begins.
    if (codeInvalidation_ == executor_.get()) codeInvalidation_ = nullptr;
    // The dispatcher was built after the executor and goes before it. Both are released here,
    // while the other members still exist, rather than in member order.
    dispatcher_.reset();
    executor_.reset();
}

namespace {

Game& requireGame(Core& core, const char* what) {
    if (core.game == nullptr) {
        tallow::error("core", "{} reached the Game before the Game wired the machine", what);
        std::abort();
    }
    return *core.game;
}

} // namespace

// Reading has side effects: sio0 is serviced and a latched CD interrupt is moved into I_STAT. The
// latch is cleared as it is consumed, so one latched interrupt is raised once.
std::uint32_t Core::irqStatLatch() {
    Game& g = requireGame(*this, "the interrupt latch");
    g.sio0.service();
    if (g.cdController.irqLatch) {
        g.cdController.irqLatch = false;
        raiseInterrupt(kIrqCdrom);
    }
    return g.hle.I_STAT;
}

void Core::raiseInterrupt(IrqBit bit) {
    Hle& hle = requireGame(*this, "an interrupt").hle;
    // The & 31 keeps the shift within the width of the word; bit 2 gives 0x4.
    const std::uint32_t mask = 1u << (bit & 31);
    // Recorded even when the guest masks it, so it shows up as pending if the guest enables it
    // while the bit is still set.
    hle.I_STAT |= mask;
    setPendingInterrupt();
    tallow::debug("irq", "IRQ{} raised -> I_STAT=0x{:03X} (mask=0x{:03X}, {})", bit, hle.I_STAT, hle.I_MASK,
                  (hle.I_MASK & mask) != 0 ? "enabled" : "masked by the guest");
}

std::uint32_t Core::irqPendingEnabled() {
    const std::uint32_t stat = irqStatLatch();
    // game needs no check of its own here, because irqStatLatch has already aborted if it is null.
    return stat & game->hle.I_MASK;
}

bool Core::irqPendingEnabled(IrqBit bit) {
    return ((irqPendingEnabled() >> (bit & 31)) & 1) != 0;
}

void Core::deliverKernelEvent(std::uint32_t eventClass, std::uint32_t specMask) {
    Game& g = requireGame(*this, "a kernel event");
    if (executor_->inTranslatedCode()) {
        // A full queue loses the new event with an error; the flag below is set either way, so
        // those already waiting are still delivered.
        if (!deferredKernelEvents.push({eventClass, specMask}))
            tallow::error("core",
                          "kernel event class=0x{:08X} spec=0x{:08X} lost: {} events already wait for "
                          "the next block boundary",
                          eventClass, specMask, psx::cpu::DeferredKernelEvents::kCapacity);
        atomicOrPendingWork(psx::cpu::kPendingDeferredEvents);
        return;
    }
    g.hle.deliverEvent(eventClass, specMask);
}

void Core::deliverDeferredKernelEvents() {
    // The flag is cleared before the queue is taken. In the other order, an event pushed between
    // the two steps would lose its flag and could wait unnoticed.
    atomicAndPendingWork(~psx::cpu::kPendingDeferredEvents);
    const psx::cpu::DeferredKernelEvents::Batch batch = deferredKernelEvents.take();
    // Returns before the Game is required, so a call with nothing queued does not abort.
    if (batch.count == 0) return;
    Game& g = requireGame(*this, "a deferred kernel event");
    for (std::size_t i = 0; i < batch.count; ++i)
        g.hle.deliverEvent(batch.events[i].eventClass, batch.events[i].specMask);
}
