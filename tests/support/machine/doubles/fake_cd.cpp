// The FakeCd double's definitions of the machine's neighbouring operations.
#include "fake_devices.h"

#include "psx/frame/timing.h"
#include "psx/game/game.h"

#include <algorithm>

using zentrix::test::fakeDevices;

namespace psx::cd {
std::uint8_t CdController::read(CdcRegister reg) {
    // Only the low two bits of the register pick the slot, so the index stays inside the four
    // entries: 5 reads slot 1.
    return fakeDevices().cdRegisters[reg & 3];
}
void CdController::write(CdcRegister reg, std::uint8_t value) {
    fakeDevices().cdWrites.emplace_back(reg, value);
    if (fakeDevices().cdRaisesOnWrite) pendingInterrupt = 1;
}
void CdController::reset() {
    ++fakeDevices().cdResets;
}
void CdController::bindTickSource(void* context, TickSource ticks) {
    fakeDevices().cdTickContext = context;
    fakeDevices().cdTickSource = ticks;
}
bool CdController::service() {
    auto& d = fakeDevices();
    ++d.cdServices;
    // With no clock bound there is no tick to compare with, so nothing is served and onCdService
    // does not run; the call is still counted.
    if (d.cdTickSource == nullptr) return false;
    const std::uint64_t now = d.cdTickSource(d.cdTickContext);
    bool raised = false;
    // Only the front is tested, so deadlines must be queued in ascending order: a later one in
    // front holds back an earlier one behind it. With 100, 200 and 300 queued and the clock at
    // 250, one call serves two and leaves 300.
    while (!d.cdDeadlines.empty() && d.cdDeadlines.front() <= now) {
        d.cdDeadlines.pop_front();
        // Records the tick of the service, not the deadline: 250 twice in that example.
        d.cdServed.push_back(now);
        if (d.cdRaisesAtDeadline) {
            pendingInterrupt = 1;
            raised = true;
        }
    }
    // The clock this double is bound to is always a Game's timing.
    if (d.onCdService) d.onCdService(*static_cast<psx::frame::Timing*>(d.cdTickContext)->game, now);
    return raised;
}
bool CdController::nextDeadlineTicks(std::uint64_t* ticks) const {
    const auto& d = fakeDevices();
    // The relative deadline wins over the queue and moves with the clock, so it is never reached;
    // service() looks at the queue alone.
    if (d.cdDeadlineFromNow && d.cdTickSource != nullptr) {
        *ticks = d.cdTickSource(d.cdTickContext) + *d.cdDeadlineFromNow;
        return true;
    }
    if (d.cdDeadlines.empty()) return false;
    *ticks = d.cdDeadlines.front();
    return true;
}
int CdController::dmaRead(std::uint32_t* dst, int count) {
    // Zeroing first means words the FIFO cannot fill read as 0, while the result counts only those
    // popped: a count of 4 with two queued gives two words, two zeros and 2.
    std::fill(dst, dst + count, 0u);
    int n = 0;
    auto& fifo = fakeDevices().cdFifo;
    while (n < count && !fifo.empty()) {
        dst[n++] = fifo.front();
        fifo.pop_front();
    }
    return n;
}
} // namespace psx::cd
