#pragma once
// Doubles of the neighbouring subsystems the machine calls (the emulated clock, the BIOS emulation's
// event delivery, the CD controller, the MDEC, the SPU and the GPU device). Each records what the machine
// did and answers from values a test sets. One process-wide instance: tests run one machine at a time,
// and GuestMachine resets it.
#include "psx/frame/timing.h"
#include "psx/gpu/gpu_device.h"
#include "psx/hle/hle.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class Core;
class Game;

namespace zentrix::test {

struct FakeDevices {
    // Emulated clock.
    std::uint64_t ticks = 0;
    std::uint64_t displayField = 0;
    std::uint32_t hSync = 0;
    std::uint32_t rootCounter2 = 0;
    std::uint32_t rootCounter2Mode = 0;
    std::uint32_t rootCounter2Target = 0;
    std::vector<std::uint32_t> hSyncWrites;
    std::vector<std::uint32_t> rootCounter2Writes;
    psx::frame::DisplayFieldRate fieldRate{53693175, 897619};
    std::uint64_t ticksToNextField = 0;
    std::optional<std::uint64_t> deviceEventTicks; // ticks until the next device event, when there is one
    // Called after every advance of the clock (with the ticks now), e.g. to raise an interrupt at a time.
    std::function<void(Game&, std::uint64_t)> onAdvance;

    // BIOS emulation.
    bool canDispatchInterrupt = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    std::function<void(Game&, std::uint32_t, std::uint32_t)> onEvent; // runs inside deliverEvent
    int irqPolls = 0;
    // Runs inside irqPoll; without one, the poll clears the interrupt-pending bit.
    std::function<void(Core&)> onIrqPoll;
    std::vector<std::pair<char, std::uint32_t>> biosCalls;
    std::function<bool(Game&, char, std::uint32_t)> dispatchBios; // without one, no call is implemented
    std::map<std::uint32_t, Hle::PadWorkAreaAction> padActions;   // by pc
    std::vector<Hle::PadWorkAreaAction> appliedPadActions;
    std::map<std::uint32_t, void (*)(Core*)> platformServices; // by pc
    std::vector<std::uint32_t> syscalls;                       // pcs
    int presenterShows = 0;

    // CD controller.
    std::array<std::uint8_t, 4> cdRegisters{};
    std::vector<std::pair<std::uint32_t, std::uint8_t>> cdWrites;
    std::deque<std::uint32_t> cdFifo;
    bool cdRaisesOnWrite = false; // a write sets the controller's pending-interrupt flag

    // MDEC: input accepted up to `mdecInputRoom` words; output pops (word, offset) pairs.
    std::uint32_t mdecInputRoom = 0;
    std::vector<std::uint32_t> mdecInput;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> mdecOutput;
    std::uint32_t mdecStatus = 0x80000000u;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mdecRegisterWrites;
    int mdecRuns = 0;
    int mdecDmaInCalls = 0;

    // SPU.
    std::map<std::uint32_t, std::uint32_t> spuRegisters;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spuWrites;
    std::vector<std::uint32_t> spuDmaWritten;
    std::vector<std::uint32_t> spuDmaSource;

    // GPU.
    std::uint32_t gpuStatus = 0;
    std::uint64_t gpuStatusTicks = 0;
    std::uint32_t gpuRead = 0;
    std::vector<std::pair<std::uint32_t, psx::gpu::Gp0Origin>> gp0;
    std::vector<std::uint32_t> drawEntries;
    std::vector<std::uint32_t> gp1;
    std::vector<std::uint32_t> linkedLists;
    struct Block {
        GuestSpan span;
        std::uint32_t blockWords;
        bool toDevice;
    };
    std::vector<Block> blocks;
};

FakeDevices& fakeDevices();
void resetFakeDevices();

} // namespace zentrix::test
