#pragma once
// Double of the BIOS emulation (Hle, the syscall handler): events, interrupt polls and pad work-area
// actions.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.
#include "psx/hle/hle.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class Core;
class Game;

namespace zentrix::test {

struct FakeHle {
    bool canDispatchInterrupt = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    std::function<void(Game&, std::uint32_t, std::uint32_t)> onEvent; // runs inside deliverEvent
    int irqPolls = 0;
    // Runs inside irqPoll; without one, the poll clears the interrupt-pending bit.
    std::function<void(Core&)> onIrqPoll;
    std::map<std::uint32_t, Hle::PadWorkAreaAction> padActions; // by pc
    std::vector<Hle::PadWorkAreaAction> appliedPadActions;
    std::vector<std::uint32_t> syscalls; // pcs
};

} // namespace zentrix::test
