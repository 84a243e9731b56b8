#include "psx/frame/timing.h"

#include "psx/cd/cd_controller.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"

#include <algorithm>

namespace psx::frame {

namespace {

RawTime gcd(RawTime a, RawTime b) {
    while (b != 0) {
        const RawTime r = a % b;
        a = b;
        b = r;
    }
    return a;
}

std::uint64_t readEmulatedCpuTicks(void* context) {
    return static_cast<const Timing*>(context)->emulatedCpuTicks();
}

// The fields since the boundary and the one under way. At the top of the count it stays there: the sum
// would wrap to 0, and a wait billions of fields behind would be taken as covering only its minimum.
std::uint32_t fieldsCovered(std::uint32_t since) {
    return since == 0xFFFFFFFFu ? since : since + 1;
}

// Delivers a pending, enabled interrupt through the kernel emulation.
void pollPendingInterrupts(Game& game) {
    if (game.core.irqPendingEnabled() != 0) game.hle.irqPoll(&game.core);
}

} // namespace

std::uint32_t milliHz(DisplayFieldRate rate) {
    if (rate.denominator == 0) return 0;
    const std::uint64_t value = std::uint64_t{rate.numerator} * 1000 / rate.denominator;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

DisplayFieldRate Timing::displayFieldRate() const {
    if (game == nullptr) return kNtscFieldRate;
    return game->core.gpuDevice().displayArea().pal ? kPalFieldRate : kNtscFieldRate;
}

std::uint32_t Timing::linesPerField() const {
    return displayFieldRate() == kPalFieldRate ? kPalLinesPerField : kNtscLinesPerField;
}

CpuTicks Timing::ticksToNextField() const {
    return time_.ticksToNextField(displayFieldRateMilliHz());
}

DisplayFieldPosition Timing::displayField() const {
    const DisplayFieldRate rate = displayFieldRate();
    const std::uint32_t lines = rate == kPalFieldRate ? kPalLinesPerField : kNtscLinesPerField;
    const std::uint64_t count = time_.hSyncCount(milliHz(rate), lines);
    return {count / lines, count % lines};
}

void Timing::advanceGuestInstructionTicks(std::uint32_t count) {
    guestTicks_ += count;
    time_.advanceInstructions(count);
    if (game == nullptr) return;
    game->sio0.service();
    serviceCdc();
}

void Timing::serviceCdc() {
    if (game == nullptr) return;
    if (game->cdController.service()) game->core.irqStatLatch();
}

void Timing::bindCdcClock(psx::cd::CdController* controller) {
    controller->bindTickSource(this, &readEmulatedCpuTicks);
}

std::optional<CpuTicks> Timing::ticksUntilDeviceEvent() const {
    if (game == nullptr) return std::nullopt;
    std::uint64_t deadline = 0;
    if (!game->cdController.nextDeadlineTicks(&deadline)) return std::nullopt;
    const CpuTicks now = emulatedCpuTicks();
    return deadline > now ? deadline - now : 0;
}

void Timing::serviceDeviceEventsBefore(CpuTicks end) {
    if (game == nullptr) return;
    pollPendingInterrupts(*game);
    psx::cd::CdController& cd = game->cdController;
    std::uint64_t deadline = 0;
    if (!cd.nextDeadlineTicks(&deadline) || deadline >= end) return;
    time_.advanceTo(deadline);
    for (;;) {
        const CpuTicks served = emulatedCpuTicks();
        serviceCdc();
        pollPendingInterrupts(*game);
        // A controller that names a deadline it has already been served at makes no progress: stop.
        if (!cd.nextDeadlineTicks(&deadline) || deadline >= end || deadline <= served) return;
        time_.advanceTo(deadline);
    }
}

bool Timing::advanceDisplayFields(FieldCadence cadence, std::uint32_t rateMilliHz) {
    if (rateMilliHz == 0 || cadence.fields <= 0 || cadence.parts <= 0) return false;
    const auto fields = static_cast<std::uint32_t>(cadence.fields);
    const auto parts = static_cast<std::uint32_t>(cadence.parts);
    if (const std::optional<std::uint64_t> end = time_.displayWaitEndTicks(fields, parts, rateMilliHz))
        serviceDeviceEventsBefore(*end);
    if (!time_.advanceDisplayFields(fields, parts, rateMilliHz)) return false;
    if (game != nullptr) {
        game->core.hostTurnClock.onDisplayField(game->core);
        game->sio0.service();
    }
    const std::uint32_t completed = consumeCompletedDisplayFields(cadence);
    if (game != nullptr) {
        for (std::uint32_t i = 0; i < completed; ++i) {
            // One still pending and enabled is polled through the kernel emulation before the bit is raised
            // again, so each field's VBLANK is taken on its own unless it is masked or the poll is declined.
            if (game->core.irqPendingEnabled(kIrqVblank)) game->hle.irqPoll(&game->core);
            game->core.raiseInterrupt(kIrqVblank);
        }
        serviceCdc();
        game->fieldDigest.recordField(*game);
    }
    return true;
}

std::uint32_t Timing::consumeCompletedDisplayFields(FieldCadence cadence) {
    // No parts would divide by zero below, and a negative count would be taken as billions of fields, one
    // VBLANK each: such a cadence completes none.
    if (cadence.fields < 0 || cadence.parts <= 0) return 0;
    const RawTime f = static_cast<std::uint32_t>(cadence.fields);
    const RawTime p = static_cast<std::uint32_t>(cadence.parts);
    const RawTime d = vblankDenominator_;
    const RawTime g = gcd(d, p);
    const RawTime common = d * (p / g);
    const RawTime numerator = vblankRemainder_ * (p / g) + f * (d / g);
    const RawTime n = numerator / common;
    vblankRemainder_ = numerator - n * common;
    if (vblankRemainder_ == 0) {
        vblankDenominator_ = 1;
    } else {
        const RawTime h = gcd(common, vblankRemainder_);
        vblankDenominator_ = common / h;
        vblankRemainder_ /= h;
    }
    return static_cast<std::uint32_t>(n);
}

std::uint32_t Timing::vsyncFields(std::uint32_t minimum) const {
    return std::max(minimum, fieldsCovered(time_.fieldsSinceBoundary(displayFieldRateMilliHz())));
}

void Timing::noteVSyncWait(std::uint32_t requested) {
    const std::uint32_t covered = fieldsCovered(time_.fieldsSinceBoundary(displayFieldRateMilliHz()));
    const std::uint32_t owed = steppedFields_ >= requested ? 0 : requested - steppedFields_;
    pendingVSyncFields_ = std::max(covered, owed);
}

std::uint32_t Timing::takeStepFields() {
    if (pendingVSyncFields_ != 0) {
        const std::uint32_t n = pendingVSyncFields_;
        pendingVSyncFields_ = 0;
        steppedFields_ = 0;
        return n;
    }
    const std::uint32_t n = std::max<std::uint32_t>(1, time_.fieldsSinceBoundary(displayFieldRateMilliHz()));
    steppedFields_ = n > 0xFFFFFFFFu - steppedFields_ ? 0xFFFFFFFFu : steppedFields_ + n;
    return n;
}

std::uint32_t Timing::hSyncCounter() const {
    return static_cast<std::uint32_t>(hSyncTotal()) - static_cast<std::uint32_t>(hSyncOffset_);
}

void Timing::hSyncCounterWrite(std::uint16_t value) {
    hSyncOffset_ = hSyncTotal() - value;
}

std::uint64_t Timing::hSyncsSinceDisplayBoundary() const {
    const DisplayFieldRate rate = displayFieldRate();
    return time_.hSyncsSinceBoundary(milliHz(rate),
                                     rate == kPalFieldRate ? kPalLinesPerField : kNtscLinesPerField);
}

std::uint64_t Timing::hSyncTotal() const {
    const DisplayFieldRate rate = displayFieldRate();
    return time_.hSyncCount(milliHz(rate), rate == kPalFieldRate ? kPalLinesPerField : kNtscLinesPerField);
}

std::uint64_t Timing::rootCounter2() const {
    // Synchronisation on (bit 0) in mode 0 or 3 (bits 1-2) stops the counter.
    const std::uint32_t syncMode = (counter2Mode_ >> 1) & 3;
    if ((counter2Mode_ & 1) != 0 && (syncMode == 0 || syncMode == 3)) return counter2Value_;
    const std::uint64_t elapsed = emulatedCpuTicks() - counter2Base_;
    const unsigned shift = (counter2Mode_ & 0x200) != 0 ? 3 : 0; // clock source: system clock / 8
    std::uint64_t value = counter2Value_ + (elapsed >> shift);
    if ((counter2Mode_ & 0x8) != 0) value %= std::max<std::uint32_t>(counter2Target_, 1);
    return value;
}

void Timing::rootCounter2WriteValue(std::uint16_t value) {
    counter2Value_ = value;
    counter2Base_ = emulatedCpuTicks();
}

void Timing::rootCounter2WriteMode(std::uint32_t mode) {
    counter2Mode_ = mode & 0x3FF;
    counter2Value_ = 0;
    counter2Base_ = emulatedCpuTicks();
}

void Timing::rootCounter2WriteTarget(std::uint32_t target) {
    counter2Target_ = target & 0xFFFF;
}

Timing::ClockSnapshot Timing::clockSnapshot() const {
    return {time_.now(),        time_.boundary(),    vblankRemainder_,
            vblankDenominator_, pendingVSyncFields_, steppedFields_};
}

void Timing::restoreClockSnapshot(const ClockSnapshot& snapshot) {
    time_.restore(snapshot.now, snapshot.boundary);
    vblankRemainder_ = snapshot.vblankRemainder;
    // A zero denominator cannot come from a clock; it would divide by zero at the next field.
    vblankDenominator_ = snapshot.vblankDenominator != 0 ? snapshot.vblankDenominator : 1;
    pendingVSyncFields_ = snapshot.pendingVSyncFields;
    steppedFields_ = snapshot.steppedFields;
}

} // namespace psx::frame
