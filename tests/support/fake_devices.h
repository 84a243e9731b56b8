#pragma once
// Doubles of the neighbouring subsystems the machine calls (the BIOS emulation's event delivery, the CD
// controller, the MDEC, the SPU and the GPU device). Each records what the machine
// did and answers from values a test sets. One process-wide instance: tests run one machine at a time,
// and GuestMachine resets it.
#include "psx/cd/cd_controller.h"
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
    // BIOS emulation.
    bool canDispatchInterrupt = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    std::function<void(Game&, std::uint32_t, std::uint32_t)> onEvent; // runs inside deliverEvent
    int irqPolls = 0;
    // Runs inside irqPoll; without one, the poll clears the interrupt-pending bit.
    std::function<void(Core&)> onIrqPoll;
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
    // The controller's clock: what the Game's timing bound, and the deadlines it names. A deadline in
    // cdDeadlines is served (removed, and its tick recorded in cdServed) by the first service at or after
    // it; cdDeadlineFromNow names a deadline that always lies that many ticks ahead instead.
    int cdResets = 0;
    void* cdTickContext = nullptr;
    psx::cd::TickSource cdTickSource = nullptr;
    std::deque<std::uint64_t> cdDeadlines;
    std::optional<std::uint64_t> cdDeadlineFromNow;
    std::vector<std::uint64_t> cdServed;
    bool cdRaisesAtDeadline = false; // serving a deadline sets the pending-interrupt flag
    int cdServices = 0;
    // Runs inside every service, with the Game whose timing bound the clock and the ticks now: e.g. to
    // raise an interrupt at a given time.
    std::function<void(Game&, std::uint64_t)> onCdService;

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
    bool gpuPal = false; // the display area's video mode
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
