// Definitions of the neighbouring operations for tests, answering from zentrix::test::FakeDevices.
#include "fake_devices.h"

#include "psx/audio/spu.h"
#include "psx/game/game.h"
#include "psx/hle/kernel_syscall.h"
#include "psx/hle/platform_hle.h"
#include "emucore/psx/mdec/mdec.h"
#include "psx/present/display_presenter.h"

#include <algorithm>

namespace zentrix::test {

// Built on first use and shared by every double below, so a test and the machine see the same
// state.
FakeDevices& fakeDevices() {
    static FakeDevices devices;
    return devices;
}

// Assigns over the one instance, so references to it stay valid, but callbacks, recordings and the
// CD clock binding are all dropped. A clock bound before the reset must be bound again.
void resetFakeDevices() {
    fakeDevices() = FakeDevices{};
}

} // namespace zentrix::test

using zentrix::test::fakeDevices;

// --- BIOS emulation ---------------------------------------------------------------------------------------

bool Hle::canDispatchInterrupt(const Core&) const {
    return fakeDevices().canDispatchInterrupt;
}
void Hle::deliverEvent(std::uint32_t eventClass, std::uint32_t specMask) {
    // Recorded before the callback runs, so the callback already finds this event at the end of
    // the list.
    fakeDevices().events.emplace_back(eventClass, specMask);
    if (fakeDevices().onEvent) fakeDevices().onEvent(*game, eventClass, specMask);
}
void Hle::irqPoll(Core* core) {
    ++fakeDevices().irqPolls;
    // A callback replaces the default: the pending interrupt then stays set unless the callback
    // clears it.
    if (fakeDevices().onIrqPoll)
        fakeDevices().onIrqPoll(*core);
    else
        core->clearPendingInterrupt();
}
// A pc without an entry gives no action. Looking one up records nothing; applyPadWorkAreaAction
// does that.
std::optional<Hle::PadWorkAreaAction> Hle::padWorkAreaAction(std::uint32_t pc) const {
    const auto& actions = fakeDevices().padActions;
    const auto it = actions.find(pc);
    if (it == actions.end()) return std::nullopt;
    return it->second;
}
void Hle::applyPadWorkAreaAction(PadWorkAreaAction action) {
    fakeDevices().appliedPadActions.push_back(action);
}
PlatformHle::Service PlatformHle::lookup(std::uint32_t pc) const {
    const auto& services = fakeDevices().platformServices;
    const auto it = services.find(pc);
    // Null tells the caller that no service is set for this pc.
    return it == services.end() ? nullptr : it->second;
}
std::uint8_t psx::cpu::handleSyscall(Core& core, std::uint32_t pc) {
    // The call is recorded even when the core has no game. That case answers 2; otherwise the
    // answer is 1 for an a0 above 2, and 0 for the rest.
    fakeDevices().syscalls.push_back(pc);
    if (core.game == nullptr) return 2;
    return core.regs.r[psx::cpu::kA0] > 2 ? 1 : 0;
}
void psx::present::DisplayPresenter::showIfDue() {
    ++fakeDevices().presenterShows;
}

// --- CD controller ----------------------------------------------------------------------------------------

namespace psx::cd {
std::uint8_t CdController::read(CdcRegister reg) {
    // The mask folds the register number onto the four test values. Writes don't change them, so a
    // read returns what the test set.
    return fakeDevices().cdRegisters[reg & 3];
}
void CdController::write(CdcRegister reg, std::uint8_t value) {
    // Keeps the register number as passed, without the mask that `read` applies.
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
// Serves the deadlines that are due by the bound clock, then runs the test's callback. Without a
// clock the call is still counted, but nothing is served and the callback doesn't run.
bool CdController::service() {
    auto& d = fakeDevices();
    ++d.cdServices;
    if (d.cdTickSource == nullptr) return false;
    const std::uint64_t now = d.cdTickSource(d.cdTickContext);
    bool raised = false;
    // Stops at the first deadline still ahead, so a test must queue them in ascending order. With
    // 100, 200 and 500 queued and the clock at 250, the first two are served and 500 stays.
    while (!d.cdDeadlines.empty() && d.cdDeadlines.front() <= now) {
        d.cdDeadlines.pop_front();
        // Records the time of service, not the deadline: both entries in that example are 250.
        d.cdServed.push_back(now);
        if (d.cdRaisesAtDeadline) {
            pendingInterrupt = 1;
            raised = true;
        }
    }
    // The clock this double is bound to is always a Game's timing.
    if (d.onCdService) d.onCdService(*static_cast<psx::frame::Timing*>(d.cdTickContext)->game, now);
    // Reports deadlines alone; an interrupt raised by the callback shows in the controller's flag
    // but not in this result.
    return raised;
}
bool CdController::nextDeadlineTicks(std::uint64_t* ticks) const {
    const auto& d = fakeDevices();
    // The relative deadline wins over the queue. It is computed anew from the clock on each call,
    // so time never catches up with it, and `service` takes no notice of it.
    if (d.cdDeadlineFromNow && d.cdTickSource != nullptr) {
        *ticks = d.cdTickSource(d.cdTickContext) + *d.cdDeadlineFromNow;
        return true;
    }
    // With no deadline, `*ticks` is left as it was.
    if (d.cdDeadlines.empty()) return false;
    *ticks = d.cdDeadlines.front();
    return true;
}
int CdController::dmaRead(std::uint32_t* dst, int count) {
    // Clears the whole destination first, so words the FIFO can't supply read as zero. Asking for
    // 4 with 2 queued returns 2 and leaves the other two zero.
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

// --- MDEC ------------------------------------------------------------------------------------------------

int MdecDevice::dmaIn(const std::uint32_t* words, int count) {
    auto& d = fakeDevices();
    ++d.mdecDmaInCalls;
    // Takes no more than the room left and uses it up: 40 words offered to a room of 32 take 32,
    // after which MDEC_DMACanWrite is false until a test makes room again.
    const int taken = std::min<int>(count, static_cast<int>(d.mdecInputRoom));
    d.mdecInput.insert(d.mdecInput.end(), words, words + taken);
    d.mdecInputRoom -= static_cast<std::uint32_t>(taken);
    return taken;
}

std::uint32_t MDEC_Read(int32_t, uint32_t address) {
    // Bit 2 of the address selects the status. The other register reads as 0, and output words
    // come through MDEC_DMARead alone.
    return (address & 4) != 0 ? fakeDevices().mdecStatus : 0;
}
void MDEC_Write(int32_t, uint32_t address, uint32_t value) {
    fakeDevices().mdecRegisterWrites.emplace_back(address, value);
}
bool MDEC_DMACanWrite() {
    return fakeDevices().mdecInputRoom > 0;
}
bool MDEC_DMACanRead() {
    return !fakeDevices().mdecOutput.empty();
}
uint32_t MDEC_DMARead(uint32_t* offset) {
    auto& out = fakeDevices().mdecOutput;
    // An empty queue gives word 0 at offset 0, so a caller has to ask MDEC_DMACanRead to tell that
    // from real output.
    if (out.empty()) {
        *offset = 0;
        return 0;
    }
    const auto [word, at] = out.front();
    out.pop_front();
    *offset = at;
    return word;
}
void MDEC_Run(int32_t) {
    ++fakeDevices().mdecRuns;
}

// --- SPU --------------------------------------------------------------------------------------------------

namespace psx::audio::spu {
std::uint32_t read(std::uint32_t address) {
    // Answers from the test's map, with 0 for an unset address. Writes go to a separate list and
    // don't show up here.
    const auto& regs = fakeDevices().spuRegisters;
    const auto it = regs.find(address);
    return it == regs.end() ? 0 : it->second;
}
void write(std::uint32_t address, std::uint32_t value) {
    fakeDevices().spuWrites.emplace_back(address, value);
}
void dmaWrite(const std::uint32_t* words, int count) {
    fakeDevices().spuDmaWritten.insert(fakeDevices().spuDmaWritten.end(), words, words + count);
}
// Unlike the CD double, this always reports the full count, with zeros for the words the source
// lacks.
int dmaRead(std::uint32_t* words, int count) {
    auto& source = fakeDevices().spuDmaSource;
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<std::size_t>(i) < source.size() ? source[static_cast<std::size_t>(i)] : 0;
    // The erase is limited to what the source holds, since `count` may be larger.
    source.erase(source.begin(), source.begin() + std::min<std::ptrdiff_t>(
                                                      count, static_cast<std::ptrdiff_t>(source.size())));
    return count;
}
} // namespace psx::audio::spu

// --- GPU --------------------------------------------------------------------------------------------------

namespace psx::gpu {
DisplayArea GpuDevice::displayArea() {
    // The video mode is the one value a test controls; the rest of the area keeps its defaults.
    DisplayArea area;
    area.pal = fakeDevices().gpuPal;
    return area;
}
std::uint32_t GpuDevice::status(psx::frame::CpuTicks now) {
    // Keeps the latest time alone, so a test can check which clock value the machine passed.
    fakeDevices().gpuStatusTicks = now;
    return fakeDevices().gpuStatus;
}
std::uint32_t GpuDevice::read() {
    return fakeDevices().gpuRead;
}
void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
    fakeDevices().gp0.emplace_back(word, origin);
}
void GpuDevice::noteDrawEntry(std::uint32_t displayField) {
    fakeDevices().drawEntries.push_back(displayField);
}
void gp1Write(Core&, std::uint32_t value) {
    fakeDevices().gp1.push_back(value);
}
void dma2LinkedList(Core&, std::uint32_t madr) {
    // Records the start address without walking the list, so no packet reaches `gp0` from here.
    fakeDevices().linkedLists.push_back(madr);
}
void dma2Block(Core&, GuestSpan span, std::uint32_t blockWords, bool toDevice) {
    // Records the request and moves no data, in either direction.
    fakeDevices().blocks.push_back({span, blockWords, toDevice});
}
} // namespace psx::gpu
