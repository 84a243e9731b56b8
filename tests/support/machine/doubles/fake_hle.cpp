// The FakeHle double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/game/game.h"
#include "psx/hle/kernel_syscall.h"

using zentrix::test::fakeDevices;

bool Hle::canDispatchInterrupt(const Core&) const {
    return fakeDevices().canDispatchInterrupt;
}
void Hle::deliverEvent(std::uint32_t eventClass, std::uint32_t specMask) {
    fakeDevices().events.emplace_back(eventClass, specMask);
    // The event is recorded before the hook runs, so a hook that looks at the list finds its own
    // event last.
    if (fakeDevices().onEvent) fakeDevices().onEvent(*game, eventClass, specMask);
}
void Hle::irqPoll(Core* core) {
    ++fakeDevices().irqPolls;
    // A hook replaces the default, so the pending interrupt stays set unless the hook clears it.
    if (fakeDevices().onIrqPoll)
        fakeDevices().onIrqPoll(*core);
    else
        core->clearPendingInterrupt();
}
std::optional<Hle::PadWorkAreaAction> Hle::padWorkAreaAction(std::uint32_t pc) const {
    const auto& actions = fakeDevices().padActions;
    const auto it = actions.find(pc);
    // A pc the test did not list has no action, which differs from every listed one.
    if (it == actions.end()) return std::nullopt;
    return it->second;
}
void Hle::applyPadWorkAreaAction(PadWorkAreaAction action) {
    fakeDevices().appliedPadActions.push_back(action);
}
std::uint8_t psx::cpu::handleSyscall(Core& core, std::uint32_t pc) {
    fakeDevices().syscalls.push_back(pc);
    // The missing Game is tested first, so such a core gets 2 whatever a0 holds. Otherwise a0
    // decides: 2 gives 0, 3 gives 1.
    if (core.game == nullptr) return 2;
    return core.regs.r[psx::cpu::kA0] > 2 ? 1 : 0;
}
