#pragma once
// Double of the CD controller: its registers, the writes it received, its data FIFO for DMA and its clock.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.
#include "psx/cd/cd_controller.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class Game;

namespace zentrix::test {

struct FakeCd {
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
};

} // namespace zentrix::test
