// The CD-ROM controller: registers and the response queue, timed command phases, and the continuous read.
#include "psx/cd/cd_controller.h"

#include "psx/audio/xa_stream.h"
#include "psx/cd/disc.h"
#include "psx/cd/disc_toc.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace psx::cd {

namespace {

// Delays in CPU ticks that `serviceCommand` adds up. A command without parameters executes 12315 +
// 8500 = 20815 ticks after its write; one with three parameters after 12315 + 3 * 1815 + 8500 =
// 26260.
constexpr std::uint64_t kScheduleDelay = 12315;
constexpr std::uint64_t kParameterDelay = 1815;
constexpr std::uint64_t kExecuteDelay = 8500;
constexpr std::uint64_t kCpuHz = 33868800;
constexpr std::uint8_t kStatusMotor = 0x02;
constexpr std::uint8_t kStatusReading = 0x20;
constexpr int kCdcRawBytes = 2352;

constexpr std::uint8_t kPhaseScheduled = 255;
constexpr std::uint8_t kPhaseParameters = 0;
constexpr std::uint8_t kPhaseExecute = 1;
constexpr std::uint8_t kPhaseSecondResponse = 2;

// Takes the digits as they come, without a range check: 0x59 gives 59, and 0x0A gives 10.
int bcdToInt(std::uint8_t v) {
    return (v >> 4) * 10 + (v & 0x0F);
}

// Parameter count range of each command; commands not listed take none.
struct ArgRange {
    std::uint8_t min;
    std::uint8_t max;
};
ArgRange commandArgumentCounts(std::uint8_t c) {
    switch (c) {
    case 0x02:
        return {3, 3};
    case 0x03:
        return {0, 1};
    case 0x0D:
        return {2, 2};
    case 0x0E:
        return {1, 1};
    case 0x12:
        return {1, 1};
    case 0x14:
        return {1, 1};
    case 0x19:
        return {1, 1};
    case 0x1D:
        return {2, 2};
    default:
        return {0, 0};
    }
}

// Needs a full raw sector: byte 15 is the mode and byte 18 the submode. All three bits of 0x64
// must be set, so a submode of 0x60 or 0x04 is still data.
bool isXaAudio(const std::uint8_t* raw) {
    return raw[15] == 2 && (raw[18] & 0x64) == 0x64;
}

// A missing disc counts as a failed read, so an empty drive takes the same path as an unreadable
// sector.
bool discReadRaw(Disc* disc, std::uint32_t lba, std::uint8_t* out) {
    return disc != nullptr && disc->readRaw(lba, out, kCdcRawBytes);
}

bool discSubq(Disc* disc, std::uint32_t lba, std::uint8_t* out) {
    return disc != nullptr && disc->subqPosition(lba, out);
}

} // namespace

// ---- registers, FIFOs and the response queue ----

std::uint8_t CdController::currentIrqType() const {
    return queueEmpty() ? 0 : responses[static_cast<std::size_t>(queueHead)].type;
}

bool CdController::irqLine() const {
    return !queueEmpty() && (currentIrqType() & irqEnable & 0x1F) != 0;
}

// With the queue empty this answers the slot just behind the head (slot 7 when the head is 0), the
// response acknowledged last, so the guest can still read its remaining bytes after the
// acknowledge.
const CdcResponse& CdController::resultsEntry() const {
    if (!queueEmpty()) return responses[static_cast<std::size_t>(queueHead)];
    return responses[static_cast<std::size_t>((queueHead + kCdcQueueSlots - 1) % kCdcQueueSlots)];
}

void CdController::raise(std::uint8_t type, const std::uint8_t* bytes, int length) {
    // One slot stays free to tell full from empty, so 7 responses fit. An eighth is dropped
    // without notice; a caller that must know tests for this first.
    if ((queueTail + 1) % kCdcQueueSlots == queueHead) return;
    length = std::clamp(length, 0, 16); // an entry holds 16 bytes: a longer copy would overrun it
    CdcResponse& entry = responses[static_cast<std::size_t>(queueTail)];
    entry.type = type;
    entry.bytes.fill(0);
    if (length > 0) std::memcpy(entry.bytes.data(), bytes, static_cast<std::size_t>(length));
    entry.length = length;
    const bool wasEmpty = queueEmpty();
    queueTail = (queueTail + 1) % kCdcQueueSlots;
    // Into an empty queue the response becomes current at once. Behind another one it only waits,
    // and `acknowledge` does these same steps when its turn comes.
    if (wasEmpty) {
        responsePos = 0;
        ++responsesCurrent;
        if ((type & irqEnable & 0x1F) != 0) irqLatch = true;
    }
}

// Consumes every unread byte but stores at most `len` of them, so the answer can exceed `len`. The
// response stays in the queue: this does not acknowledge it.
int CdController::takeCurrentResponse(std::uint8_t* out, int len) {
    const CdcResponse& entry = resultsEntry();
    int taken = 0;
    while (responsePos < entry.length) {
        const std::uint8_t byte = entry.bytes[static_cast<std::size_t>(responsePos++)];
        if (taken < len && out != nullptr) out[taken] = byte;
        ++taken;
    }
    index &= 3;
    return taken;
}

std::uint8_t CdController::read(CdcRegister reg) {
    switch (reg & 3) {
    case 0: {
        std::uint8_t v = static_cast<std::uint8_t>(index & 3);
        if (paramCount == 0) v |= 0x08;
        if (paramCount < kCdcParamCapacity) v |= 0x10;
        if (responsePos < resultsEntry().length) v |= 0x20;
        if (dataRequested && dataPos < dataLength) v |= 0x40;
        // A command waiting for its second response keeps `commandBusy` set but no longer reads as
        // busy here, so the guest sees the controller free for the next command.
        if (commandBusy && (phase == kPhaseScheduled || phase == kPhaseParameters || phase == kPhaseExecute))
            v |= 0x80;
        return v;
    }
    case 1: {
        const CdcResponse& entry = resultsEntry();
        if (responsePos >= entry.length) return 0;
        return entry.bytes[static_cast<std::size_t>(responsePos++)];
    }
    case 2: {
        if (!dataRequested || dataPos >= dataLength) return 0;
        const std::uint8_t v = dataFifo[static_cast<std::size_t>(dataPos++)];
        // Taking the last byte empties the FIFO and withdraws the request, so later reads give 0
        // until the guest requests data again.
        if (dataPos >= dataLength) {
            clearDataFifo();
            dataRequested = false;
        }
        return v;
    }
    default:
        if ((index & 1) != 0) return static_cast<std::uint8_t>(0xE0 | currentIrqType());
        return static_cast<std::uint8_t>(0xE0 | irqEnable);
    }
}

// The queue must not be empty. With head and tail equal, the step would carry the head past the
// tail and make seven stale slots look like waiting responses.
void CdController::acknowledge() {
    queueHead = (queueHead + 1) % kCdcQueueSlots;
    if (!queueEmpty()) {
        responsePos = 0;
        ++responsesCurrent;
        if ((currentIrqType() & irqEnable & 0x1F) != 0) irqLatch = true;
    }
}

void CdController::write(CdcRegister reg, std::uint8_t value) {
    switch (reg & 3) {
    case 0:
        index = value & 3u;
        return;
    case 1:
        if (index == 0) scheduleCommand(value);
        return;
    case 2:
        if (index == 0) {
            if (paramCount < kCdcParamCapacity) paramFifo[static_cast<std::size_t>(paramCount++)] = value;
        } else if (index == 1) {
            // The latch is set only when this write unmasks the waiting response. Rewriting a mask
            // that already let it through raises no second interrupt.
            const bool wasEnabled = (currentIrqType() & irqEnable & 0x1F) != 0;
            irqEnable = value;
            if (!queueEmpty() && !wasEnabled && (currentIrqType() & irqEnable & 0x1F) != 0) irqLatch = true;
        }
        return;
    default:
        if (index == 0) {
            writeRequestRegister(value);
        } else if (index == 1) {
            // Any of the low three bits acknowledges the current response, whatever its type; 0x40
            // on its own only empties the parameter FIFO.
            if ((value & 7) != 0 && !queueEmpty()) acknowledge();
            if ((value & 0x40) != 0) paramCount = 0;
        }
        return;
    }
}

int CdController::dmaRead(std::uint32_t* dst, int count) {
    if (count <= 0) return 0;
    std::fill(dst, dst + count, 0u);
    if (!dataRequested) return 0;
    int n = 0;
    // Taken in 64 bits: a position past the bytes held may lie anywhere up to the largest int.
    while (n < count && std::int64_t{dataPos} + 4 <= dataLength) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |= static_cast<std::uint32_t>(dataFifo[static_cast<std::size_t>(dataPos + i)]) << (8 * i);
        dst[n++] = word;
        dataPos += 4;
    }
    // Without a whole word to give, the position and the request stay as they were; a read that
    // reaches the end empties the FIFO, as the byte register does.
    if (n == 0) return 0;
    if (dataPos >= dataLength) {
        clearDataFifo();
        dataRequested = false;
    }
    return n;
}

std::uint8_t CdController::sectorRoute(const std::uint8_t* raw) const {
    // While this mode bit is clear, audio sectors are delivered to the guest like data.
    if ((mode & 0x40) == 0) return 0;
    if (!isXaAudio(raw)) return 0;
    if ((mode & 0x08) == 0) return 1;
    return raw[16] == filterFile && raw[17] == filterChannel ? 1 : 2;
}

void CdController::reset() {
    // Assigning a fresh controller clears everything, the bound tick source included. Only these
    // three survive, so the owner has to bind the clock again before timed work can run.
    Disc* const keptDisc = disc;
    psx::audio::XaStream* const keptXa = xa;
    const bool keptStock = stockDelivers;
    *this = CdController{};
    disc = keptDisc;
    xa = keptXa;
    stockDelivers = keptStock;
    irqEnable = 0x1F;
    status = kStatusMotor;
    // The readers are installed only here; before the first reset sector reads and `getlocP` fail.
    rawReader_ = &discReadRaw;
    qReader_ = &discSubq;
}

// `now` calls the source unchecked, so each of its callers tests `ticks_` for null first.
void CdController::bindTickSource(void* context, TickSource ticks) {
    tickContext_ = context;
    ticks_ = ticks;
}

// ---- commands and timing ----

void CdController::scheduleCommand(std::uint8_t c) {
    // Replaces whatever command was in progress, along with a second response it still had due.
    // The parameter FIFO is left alone, as the bytes written ahead of the command are its
    // arguments.
    command = c;
    phase = kPhaseScheduled;
    paramsTaken = 0;
    commandBusy = true;
    phaseDeadline = (ticks_ != nullptr ? now() : 0) + kScheduleDelay;
}

// The caller makes sure that `paramCount` is above 0; the count would otherwise go negative.
std::uint8_t CdController::popParameter() {
    const std::uint8_t v = paramFifo[0];
    std::memmove(paramFifo.data(), paramFifo.data() + 1, static_cast<std::size_t>(kCdcParamCapacity - 1));
    paramFifo[kCdcParamCapacity - 1] = 0;
    --paramCount;
    return v;
}

// Answers 1 when the command must execute now, 2 when its second response is due, and 0 otherwise.
// Each phase extends the previous deadline instead of counting from now, so a late call runs
// through several phases in one go without the timing drifting.
std::uint8_t CdController::serviceCommand(bool queueIsEmpty) {
    if (!commandBusy || ticks_ == nullptr) return 0;
    const std::uint64_t t = now();
    while (t >= phaseDeadline) {
        switch (phase) {
        case kPhaseScheduled:
            if (paramCount == 0) {
                phase = kPhaseExecute;
                phaseDeadline += kExecuteDelay;
            } else {
                currentParam = popParameter();
                phase = kPhaseParameters;
                phaseDeadline += kParameterDelay;
            }
            break;
        case kPhaseParameters:
            if (paramsTaken < kCdcParamCapacity) params[paramsTaken++] = currentParam;
            if (paramCount == 0) {
                phase = kPhaseExecute;
                phaseDeadline += kExecuteDelay;
            } else {
                currentParam = popParameter();
                phaseDeadline += kParameterDelay;
            }
            break;
        case kPhaseExecute:
            // The phase does not advance here. The caller has to run `execCommand` and
            // `finishCommandExecution`, or the next call answers 1 again.
            return 1;
        case kPhaseSecondResponse:
            // The deadline is kept, so the second response stays due and leaves at the first call
            // after the guest has emptied the queue.
            if (!queueIsEmpty) return 0;
            commandBusy = false;
            phaseDeadline = 0;
            return 2;
        default:
            commandBusy = false;
            phaseDeadline = 0;
            return 0;
        }
    }
    return 0;
}

// `delay` is what `execCommand` answered: 0 ends the command with its first response. Other values
// count from the execution deadline, not from the moment the command was served.
void CdController::finishCommandExecution(std::uint64_t delay) {
    if (delay > 0) {
        phase = kPhaseSecondResponse;
        phaseDeadline += delay;
    } else {
        commandBusy = false;
        phaseDeadline = 0;
    }
}

void CdController::raiseError(std::uint8_t s, std::uint8_t code) {
    // The error bit goes into the reply only; the drive's own `status` does not change.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(s | 0x01), code};
    raise(kCdcError, bytes, 2);
}

// Queues the first response and answers the ticks until the second one, or 0 for none. The work
// that belongs to the second response is done in `completeCommand`.
std::uint64_t CdController::execCommand(std::uint8_t c) {
    tallow::debug("cdc", "cmd 0x{:02X} args={} [{:02X} {:02X} {:02X}]", c, paramsTaken, params[0], params[1],
                  params[2]);
    // Taken before the command acts, so most replies report the drive as it was: a stop (0x08)
    // still shows the motor bit that it clears.
    const std::uint8_t s = status;
    const ArgRange range = commandArgumentCounts(c);
    if (c == 0x00 || c > 0x1E || c == 0x17 || c == 0x18 || paramsTaken < range.min ||
        paramsTaken > range.max) {
        raiseError(s, 0x20);
        return 0;
    }
    const bool doubleSpeed = (mode & 0x80) != 0;
    switch (c) {
    case 0x01:
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x02:
        // Minute, second and sector in BCD, less the 150 sectors ahead of LBA 0: 00:02:16 gives (0
        // * 60 + 2) * 75 + 16 - 150 = 16. The head does not move until a read or seek uses the
        // target.
        targetLba = (bcdToInt(params[0]) * 60 + bcdToInt(params[1])) * 75 + bcdToInt(params[2]) - 150;
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x03:
        headerLatched = false;
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x04:
    case 0x05:
    case 0x0F:
    case 0x1C:
    case 0x1D:
        tallow::debug("cdc", "UNHANDLED cmd 0x{:02X} -> ack only", c);
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x06:
    case 0x1B:
        raise(kCdcAcknowledge, &s, 1);
        // The head jumps without seek time; the first sector follows one sector period later.
        headLba = targetLba;
        startContinuousRead();
        return 0;
    case 0x07: {
        // Accepted only with a status of 0, which a stop leaves behind. After a reset the motor
        // bit is set, so the command is refused.
        if (s != 0) {
            raiseError(s, 0x20);
            return 0;
        }
        status = kStatusMotor;
        const std::uint8_t zero = 0;
        raise(kCdcAcknowledge, &zero, 1);
        // A tenth of a second: 33868800 / 10.
        return 3386880;
    }
    case 0x08: {
        // Judged before the lines below clear the state it depends on.
        const bool wasActive = (s & kStatusMotor) != 0 || continuousRead != 0;
        cancelDriveEvent();
        continuousRead = 0;
        firstSector = false;
        status = 0;
        headerLatched = false;
        raise(kCdcAcknowledge, &s, 1);
        return wasActive ? 33868 : 5000;
    }
    case 0x09: {
        const bool wasReading = continuousRead != 0;
        cancelDriveEvent();
        continuousRead = 0;
        status &= static_cast<std::uint8_t>(~kStatusReading);
        firstSector = false;
        raise(kCdcAcknowledge, &s, 1);
        if (!wasReading) return 5000;
        // The head counts signed: a read begun in the lead-in pauses a little sooner. A head loaded 118806
        // or more sectors before LBA 0 gives no positive time: as the unsigned delay it would wrap the
        // phase deadline, possibly past any tick the run reaches (and a time of 0 sends no second
        // response), so that pause completes at once instead.
        const std::int64_t t =
            std::max<std::int64_t>(std::int64_t{headLba} * 42596 / 4500 + 1124584, 1);
        // From LBA 4500 at double speed this is 42596 + 1124584 = 1167180 ticks, and twice that,
        // 2334360, at single speed.
        return static_cast<std::uint64_t>(doubleSpeed ? t : t * 2);
    }
    case 0x0A:
        cancelDriveEvent();
        continuousRead = 0;
        firstSector = false;
        status = kStatusMotor;
        // Mode and target are reset now, but the head returns to 0 only with the second response.
        mode = 0;
        targetLba = 0;
        raise(kCdcAcknowledge, &s, 1);
        return 4100000;
    case 0x0B:
    case 0x0C:
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x0D:
        setFilter(params[0], params[1]);
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x0E:
        setMode(params[0]);
        raise(kCdcAcknowledge, &s, 1);
        return 0;
    case 0x10:
    case 0x11: {
        std::uint8_t out[8] = {};
        if (c == 0x10 ? getlocL(out) : getlocP(out))
            raise(kCdcAcknowledge, out, 8);
        else
            raiseError(s, 0x80);
        return 0;
    }
    case 0x12:
        raise(kCdcAcknowledge, &s, 1);
        return 33868;
    case 0x13: {
        psx::disc_toc::BcdPair range{};
        // An empty drive and a failed lookup give the guest the same error, code 0x10.
        if (disc != nullptr && psx::disc_toc::track_range(*disc, range)) {
            const std::uint8_t out[3] = {s, range.first, range.second};
            raise(kCdcAcknowledge, out, 3);
        } else {
            raiseError(s, 0x10);
        }
        return 0;
    }
    case 0x14: {
        psx::disc_toc::BcdPair start{};
        if (disc != nullptr && psx::disc_toc::track_start(*disc, params[0], start)) {
            const std::uint8_t out[3] = {s, start.first, start.second};
            raise(kCdcAcknowledge, out, 3);
        } else {
            raiseError(s, 0x10);
        }
        return 0;
    }
    case 0x15:
        raise(kCdcAcknowledge, &s, 1);
        // The head moves only in `completeCommand`, so the time is measured from where it stands
        // now. `seekTime` never answers 0, which would cancel the second response.
        return seekTime(static_cast<std::uint32_t>(targetLba));
    case 0x16:
        headerLatched = false;
        raise(kCdcAcknowledge, &s, 1);
        return seekTime(static_cast<std::uint32_t>(targetLba));
    case 0x19:
        if (params[0] == 0x20) {
            const std::uint8_t out[4] = {0x94, 0x09, 0x19, 0xC0};
            raise(kCdcAcknowledge, out, 4);
        } else {
            raise(kCdcAcknowledge, &s, 1);
        }
        return 0;
    case 0x1A:
        raise(kCdcAcknowledge, &s, 1);
        return 33868;
    case 0x1E:
        headerLatched = false;
        raise(kCdcAcknowledge, &s, 1);
        return seekTime(0) + 30000000;
    default:
        raiseError(s, 0x20);
        return 0;
    }
}

// Runs when the second response is due and picks its work by `command`, which must still hold the
// opcode that was executed.
void CdController::completeCommand() {
    switch (command) {
    case 0x15:
    case 0x16:
        // The seek arrives here, and the status sent with it already shows the motor bit alone.
        headLba = targetLba;
        status = kStatusMotor;
        raiseStatus(kCdcComplete);
        return;
    case 0x0A:
        headLba = 0;
        raiseStatus(kCdcComplete);
        return;
    case 0x1A: {
        // Status, a licensed flag byte, a mode-2 data disc, no ATIP, then the region string.
        const std::uint8_t id[8] = {status, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};
        raise(kCdcComplete, id, 8);
        return;
    }
    default:
        raiseStatus(kCdcComplete);
        return;
    }
}

// Rushes a pending command through its phases without waiting for the clock, running its effects
// and queueing its responses on the way, up to the first response or to the end.
void CdController::retirePendingCommand(RetireTo to) {
    if (!commandBusy || ticks_ == nullptr) return;
    // Each round moves one phase. The longest run, with 16 parameters, takes 1 + 16 + 1 + 1 = 19
    // rounds, well under the limit.
    for (int round = 0; round < 64 && commandBusy; ++round) {
        if (to == RetireTo::firstResponse && phase == kPhaseSecondResponse) break;
        // Moving the deadline to now makes the phase due. Passing true below lets the second
        // response join the queue even behind others that are not yet acknowledged.
        phaseDeadline = now();
        const std::uint8_t r = serviceCommand(true);
        if (r == 2)
            completeCommand();
        else if (r == 1)
            finishCommandExecution(execCommand(command));
    }
}

void CdController::issueCommand(std::uint8_t c) {
    index = 0;
    // The previous command gives its first response before the new one replaces it; a second
    // response still outstanding is not sent.
    retirePendingCommand(RetireTo::firstResponse);
    scheduleCommand(c);
}

// Distance cost plus surcharges. With the motor on and no read running, 1000 sectors at single
// speed take 104533 + 2475904 = 2580437 ticks; 2250 sectors take 235200 + 10160640 = 10395840 at
// either speed.
std::uint64_t CdController::seekTime(std::uint32_t lba) const {
    const bool spinning = (status & kStatusMotor) != 0;
    // With the motor off the distance counts from LBA 0 and a full second is added below for the
    // spin-up.
    const std::int64_t from = spinning ? headLba : 0;
    // Signed: a Setloc into the lead-in (00:00:00 to 00:01:74) targets LBAs -150 to -1, close to the disc's
    // start; taken unsigned they would lie 2^32 sectors away, a seek of hours.
    const std::int64_t to = static_cast<std::int32_t>(lba);
    const std::uint64_t d = static_cast<std::uint64_t>(std::llabs(to - from));
    const bool doubleSpeed = (mode & 0x80) != 0;
    // The floor of 20000 ticks covers distances up to 191 sectors.
    std::uint64_t t = std::max<std::uint64_t>(d * kCpuHz / 324000, 20000);
    if (!spinning) t += kCpuHz;
    if (d >= 2250) return t + 10160640;
    if (spinning && continuousRead == 0) return t + (doubleSpeed ? 1237952 : 2475904);
    // Reached while a read runs or the motor was off: a short hop of 3 to 11 sectors costs four
    // extra sector periods, while shorter and longer ones below 2250 add nothing.
    if (d >= 3 && d <= 11) t += doubleSpeed ? 903168 : 1806336;
    return t;
}

void CdController::setMode(std::uint8_t m) {
    tallow::debug("cdc", "setmode 0x{:02X} (speed={} xa-adpcm={} filter={} whole-sector={})", m,
                  (m & 0x80) != 0 ? 2 : 1, (m >> 6) & 1, (m >> 3) & 1, (m >> 5) & 1);
    mode = m;
    // Clearing the XA bit also stops audio that is already streaming.
    if ((m & 0x40) == 0 && xa != nullptr) xa->stopForMode(m);
    // The speed bit may have changed, so the next sector is timed afresh: a full new period from
    // now, whatever part of the old one had passed.
    if (sectorEventArmed) {
        cancelDriveEvent();
        scheduleSectorEvent();
    }
}

void CdController::setFilter(std::uint8_t file, std::uint8_t channel) {
    filterFile = file;
    filterChannel = channel;
    tallow::debug("cdc", "setfilter file={} chan={}", file, channel);
}

bool CdController::getlocL(std::uint8_t* out8) const {
    // The header exists only once a sector has been latched, and starting a read discards it, so
    // the query fails until the first sector arrives.
    if (!headerLatched) return false;
    std::memcpy(out8, latchedHeader.data(), 8);
    return true;
}

bool CdController::getlocP(std::uint8_t* out8) const {
    if (qReader_ == nullptr) return false;
    // Asks the disc about the sector under the head, so unlike `getlocL` it works without a sector
    // having been read.
    return qReader_(disc, static_cast<std::uint32_t>(headLba), out8);
}

bool CdController::service() {
    // Counting responses that became current, not those queued, keeps one that only lines up
    // behind another from being reported.
    const std::uint64_t before = responsesCurrent;
    if (sectorEventArmed && ticks_ != nullptr) {
        const std::uint64_t t = now();
        // Audio sectors queue no response and arm the next event, so a late call catches up on
        // several of them; the loop ends at the first event that queues a response.
        while (sectorEventArmed && t >= sectorDeadline)
            if (serviceDueSector(t)) break;
    }
    // An owed read completion that is due goes ahead of a command's second response: the second response
    // only leaves into an empty queue.
    serviceReadCompletions();
    // The queue is tested again here, as the steps above may just have filled it; a second
    // response then waits.
    const std::uint8_t r = serviceCommand(queueEmpty());
    if (r == 2)
        completeCommand();
    else if (r == 1)
        finishCommandExecution(execCommand(command));
    return responsesCurrent != before;
}

bool CdController::postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t readMode,
                                          ReadTiming timing) {
    if (count == 0 || owedCount >= kCdcOwedCapacity) return false;
    if (ticks_ == nullptr) {
        // `raise` drops silently when the queue is full, so this is checked first to give the
        // caller a true answer.
        if ((queueTail + 1) % kCdcQueueSlots == queueHead) return false;
        raiseStatus(kCdcDataReady);
        return true;
    }
    const std::uint64_t t = now();
    const std::uint64_t last = owedCount > 0 ? owedDeadlines[owedCount - 1] : t;
    std::uint64_t driveTime = 0;
    if (timing == ReadTiming::afterDriveTime) {
        const std::uint64_t period = (readMode & 0x80) != 0 ? kCdcDoublePeriod : kCdcSinglePeriod;
        driveTime = seekTime(lba) + static_cast<std::uint64_t>(count) * period;
    }
    // Completions line up: with the last one owed at 1000000 and now at 400000, an at-once
    // completion falls due at 1000000, and one with drive time that much later.
    owedDeadlines[owedCount++] = std::max(last, t) + driveTime;
    // The head ends one past the last sector read. This must follow `seekTime` above, which
    // measures from the old position.
    headLba = static_cast<std::int32_t>(lba + count);
    status |= 0x02;
    return true;
}

bool CdController::serviceReadCompletions() {
    // One completion per call at most: queueing it fills the queue, and the next has to wait for
    // the acknowledge.
    if (owedCount == 0 || ticks_ == nullptr || owedHold || !queueEmpty()) return false;
    const std::uint64_t t = now();
    if (t < owedDeadlines[0]) return false;
    raiseStatus(kCdcDataReady); // the queue is empty: it has room
    for (int i = 1; i < owedCount; ++i)
        owedDeadlines[static_cast<std::size_t>(i - 1)] = owedDeadlines[static_cast<std::size_t>(i)];
    --owedCount;
    owedDeadlines[owedCount] = 0;
    tallow::debug("cdcpace", "announced owed read completion now={}, {} more owed", t, owedCount);
    return true;
}

bool CdController::nextDeadlineTicks(std::uint64_t* ticks) const {
    bool any = false;
    std::uint64_t best = 0;
    const auto consider = [&](std::uint64_t t) {
        if (!any || t < best) best = t;
        any = true;
    };
    // A deadline whose work must wait (a second response or an owed completion behind an unacknowledged
    // response, a completion under the hold) is named all the same: once passed it is due now, and the
    // clock, reaching a deadline it has already served at, stops there instead of waiting on it.
    if (sectorEventArmed) consider(sectorDeadline);
    if (commandBusy) consider(phaseDeadline);
    if (owedCount > 0) consider(owedDeadlines[0]);
    // With nothing pending `*ticks` is left unwritten, so the caller has to look at the result
    // first.
    if (any) *ticks = best;
    return any;
}

// ---- continuous read ----

void CdController::cancelDriveEvent() {
    // Only the timer is dropped. `continuousRead` stays as it is, which lets `setMode` cancel and
    // arm again in the middle of a read.
    sectorEventArmed = false;
    sectorDeadline = 0;
}

void CdController::scheduleSectorEventAfter(std::uint64_t origin) {
    // An armed event is never moved; a caller that wants a new deadline cancels the old one first.
    if (continuousRead == 0 || sectorEventArmed || ticks_ == nullptr) return;
    // Counting from the previous deadline keeps sectors evenly spaced however late they are
    // served: after 1000000 the next single-speed sector is due at 1451584.
    sectorDeadline = origin + sectorPeriod();
    sectorEventArmed = true;
    tallow::debug("cdcpace", "armed sector event origin={} deadline={} mode=0x{:02X} first={}", origin,
                  sectorDeadline, mode, firstSector);
}

void CdController::scheduleSectorEvent() {
    if (ticks_ != nullptr) scheduleSectorEventAfter(now());
}

void CdController::beginRead(std::uint32_t lba) {
    // Finished first because a command completing later could still disturb this read, for example
    // a seek moving the head or a pause ending it.
    retirePendingCommand(RetireTo::complete);
    headLba = targetLba = static_cast<std::int32_t>(lba);
    startContinuousRead();
}

void CdController::startContinuousRead() {
    // The old event goes first and `continuousRead` is set before the last line, since scheduling
    // does nothing while an event is armed or no read runs.
    cancelDriveEvent();
    headerLatched = false;
    continuousRead = 1;
    status |= kStatusReading;
    firstSector = true;
    dataRequested = false;
    sectorPending = false;
    clearDataFifo();
    scheduleSectorEvent();
}

bool CdController::stopContinuousRead(ReadStop notify) {
    cancelDriveEvent();
    continuousRead = 0;
    status &= static_cast<std::uint8_t>(~kStatusReading);
    firstSector = false;
    // A silent stop leaves `sectorPending` alone, so a sector already announced can still be
    // loaded through the request register; the notifying stop withdraws it.
    if (notify == ReadStop::silent) return false;
    sectorPending = false;
    if ((queueTail + 1) % kCdcQueueSlots == queueHead) {
        tallow::error("cdc",
                      "the drive stopped at LBA {} with the response queue full; the guest will not learn "
                      "the read ended",
                      headLba);
        return false;
    }
    // The guest gets an ordinary data-ready response, but its status byte no longer carries the
    // reading bit.
    raiseStatus(kCdcDataReady);
    return true;
}

bool CdController::readRawSector(std::uint32_t lba, std::uint8_t* out) const {
    return rawReader_ != nullptr && rawReader_(disc, lba, out);
}

void CdController::latchHeader(const std::uint8_t* raw) {
    // Skips the 12 sync bytes and keeps the 4-byte header and the 4 subheader bytes after it.
    std::memcpy(latchedHeader.data(), raw + 12, 8);
    headerLatched = true;
}

void CdController::framePayload(const std::uint8_t* raw) {
    int offset = 24;
    int length = 2048;
    // Mode bit 0x10 wins over 0x20. Either longer form runs to the end of the raw sector, 24 +
    // 2328 = 12 + 2340 = 2352, and the longest just fills `dataFifo`.
    if ((mode & 0x10) != 0) {
        length = 2328;
    } else if ((mode & 0x20) != 0) {
        offset = 12;
        length = 2340;
    }
    tallow::debug("cdc", "sector file={} chan={} submode=0x{:02X} -> data FIFO {}@{}", raw[16], raw[17],
                  raw[18], length, offset);
    std::memcpy(dataFifo.data(), raw + offset, static_cast<std::size_t>(length));
    dataLength = length;
    dataPos = 0;
}

// Reads and routes one sector without moving the head: 0 for a failed read, 1 for data now in the
// FIFO, 2 for audio, whether played or filtered out. Audio leaves the FIFO as it was.
std::uint8_t CdController::consumeSector(std::uint32_t lba) {
    std::uint8_t raw[kCdcRawBytes];
    if (!readRawSector(lba, raw)) {
        tallow::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
        clearDataFifo();
        return 0;
    }
    latchHeader(raw);
    const std::uint8_t route = sectorRoute(raw);
    if (route != 0) {
        if (route == 1 && xa != nullptr) xa->pushAudioSector(raw, lba);
        return 2;
    }
    framePayload(raw);
    return 1;
}

bool CdController::loadSector(std::uint32_t lba) {
    std::uint8_t raw[kCdcRawBytes];
    if (!readRawSector(lba, raw)) {
        tallow::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
        clearDataFifo();
        return false;
    }
    // No audio routing here: `serviceDueSector` decided that when it announced the sector.
    framePayload(raw);
    return true;
}

// The first sector of a read goes straight into the FIFO. Later ones are only announced and are
// loaded when the guest requests them, so a FIFO still being drained is not overwritten. Answers
// true when a response was raised for the guest.
bool CdController::serviceDueSector(std::uint64_t now) {
    // Kept as the origin for the next event. The armed flag is cleared next because scheduling
    // refuses to act while it is set.
    const std::uint64_t d = sectorDeadline;
    sectorEventArmed = false;
    tallow::debug("cdcpace", "servicing sector event now={} first={} lba={}", now, firstSector, headLba);
    if (continuousRead == 0) return false;
    if (firstSector) {
        firstSector = false;
        const std::uint8_t r = consumeSector(static_cast<std::uint32_t>(headLba));
        if (r == 0) return stopContinuousRead(ReadStop::notify);
        status |= kStatusReading;
        if (r == 2) {
            scheduleSectorEventAfter(d);
            tallow::debug("cdcpace", "first sector @ {} was XA audio -> SPU ring", headLba);
            return false;
        }
        raiseStatus(kCdcDataReady);
        scheduleSectorEventAfter(d);
        return true;
    }
    // Here the drive waits for the guest: no new event is armed until `writeRequestRegister` takes
    // the sector.
    if (sectorPending && stockDelivers) return false;
    if (sectorPending) {
        tallow::debug("cdcpace", "sector @ {} was left untaken (INT{} current); the head reads past it",
                      nextLba(), currentIrqType());
        // With the head at 100 and 101 announced but untaken, the head steps to 101 and 102 is
        // announced instead.
        headLba = nextLba();
        sectorPending = false;
    }
    // With XA on, the sector must be looked at before it is announced: audio goes to the stream or
    // is filtered out, and the head moves on without the guest hearing of it.
    if ((mode & 0x40) != 0) {
        const std::uint32_t lba = static_cast<std::uint32_t>(nextLba());
        std::uint8_t raw[kCdcRawBytes];
        if (!readRawSector(lba, raw)) {
            tallow::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
            clearDataFifo();
            return stopContinuousRead(ReadStop::notify);
        }
        latchHeader(raw);
        if (isXaAudio(raw)) {
            const bool filteredOut =
                (mode & 0x08) != 0 && (raw[16] != filterFile || raw[17] != filterChannel);
            if (!filteredOut && xa != nullptr) xa->pushAudioSector(raw, lba);
            headLba = nextLba();
            scheduleSectorEventAfter(d);
            return false;
        }
    }
    // The head stays one behind the announced sector until the guest takes it.
    sectorPending = true;
    raiseStatus(kCdcDataReady);
    scheduleSectorEventAfter(d);
    return true;
}

bool CdController::reachNextSector() {
    if (!sectorEventArmed) return false;
    // Passing the deadline as the current time serves the sector early, yet the next one still
    // follows one period after that deadline. The answer says that an event was armed, not that a
    // response was queued.
    serviceDueSector(sectorDeadline);
    return true;
}

void CdController::writeRequestRegister(std::uint8_t v) {
    if ((v & 0x80) == 0) {
        dataRequested = false;
        // Values below 0x40 also mark the contents as read, while 0x40 to 0x7F only withdraw the
        // request and keep the position.
        if (v < 0x40) dataPos = dataLength;
        return;
    }
    dataRequested = true;
    // The 2048 user bytes, preceded in whole-sector mode by 12 bytes of header and subheader. Once
    // these are read the pending sector may replace the FIFO, even if trailing bytes remain.
    const int payloadBytes = (mode & 0x20) != 0 ? 2060 : 2048;
    if (sectorPending && (dataLength == 0 || dataPos >= payloadBytes)) {
        headLba = nextLba();
        sectorPending = false;
        if (!loadSector(static_cast<std::uint32_t>(headLba))) {
            stopContinuousRead(ReadStop::notify);
            return;
        }
        // The event may have lapsed while the sector sat untaken; this starts it again from now
        // and changes nothing if one is still armed.
        if (stockDelivers) scheduleSectorEvent();
    } else if (dataLength > 0 && dataPos >= dataLength) {
        // With no new sector to load, a request after the contents were marked as read starts the
        // same sector over; a partly read one continues where it stopped.
        dataPos = 0;
    }
}

} // namespace psx::cd
