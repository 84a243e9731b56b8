#include "psx/core/core.h"

#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/text.h"

#include <cstdlib>
#include <cstring>

Core::Core(psx::game::GameRuntime& runtime_)
    : runtime(runtime_), gpu_(std::make_unique<psx::gpu::GpuDevice>()) {
    regs = GuestRegisters{};
    std::memset(ram, 0, sizeof ram);
    std::memset(scratch, 0, sizeof scratch);

    catalog_ = std::make_unique<psx::cpu::ImageCatalog>(dispatchEpoch);

    const psx::cpu::OverrideDifferentialConfig differential = psx::config::override_differential_config();
    if (differential.error) {
        tallow::error("override-diff", "REFUSED, not armed: {}", *differential.error);
    } else if (!differential.selectors.empty()) {
        // The differential runs inside the native dispatch, which this build does not have yet.
        tallow::warn("override-diff", "{} selected but native override dispatch is not built; not armed",
                     tallow::text::counted(differential.selectors.size(), "override"));
    }
}

Core::~Core() = default;

namespace {

Game& requireGame(Core& core, const char* what) {
    if (core.game == nullptr) {
        tallow::error("core", "{} reached the Game before the Game wired the machine", what);
        std::abort();
    }
    return *core.game;
}

} // namespace

std::uint32_t Core::irqStatLatch() {
    Game& g = requireGame(*this, "the interrupt latch");
    g.sio0.service();
    if (g.cdController.pendingInterrupt != 0) {
        g.cdController.pendingInterrupt = 0;
        raiseInterrupt(kIrqCdrom);
    }
    return g.hle.I_STAT;
}

void Core::raiseInterrupt(IrqBit bit) {
    Hle& hle = requireGame(*this, "an interrupt").hle;
    const std::uint32_t mask = 1u << (bit & 31);
    hle.I_STAT |= mask;
    setPendingInterrupt();
    tallow::debug("irq", "IRQ{} raised -> I_STAT=0x{:03X} (mask=0x{:03X}, {})", bit, hle.I_STAT, hle.I_MASK,
                  (hle.I_MASK & mask) != 0 ? "enabled" : "masked by the guest");
}

std::uint32_t Core::irqPendingEnabled() {
    const std::uint32_t stat = irqStatLatch();
    return stat & game->hle.I_MASK;
}

bool Core::irqPendingEnabled(IrqBit bit) {
    return ((irqPendingEnabled() >> (bit & 31)) & 1) != 0;
}
