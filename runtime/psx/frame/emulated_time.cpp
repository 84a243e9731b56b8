#include "psx/frame/emulated_time.h"

namespace psx::frame {

namespace {

constexpr RawTime ceilDiv(RawTime n, RawTime d) {
    return n / d + (n % d != 0 ? 1 : 0);
}

// ceil(fields * K / (rate * parts)); 0 when any factor is 0. rate * parts fits 64 bits, fields * K fits
// 128 bits (K < 2^67).
RawTime fieldSpan(std::uint64_t fields, std::uint32_t parts, std::uint32_t rate) {
    if (fields == 0 || parts == 0 || rate == 0) return 0;
    const RawTime divisor = static_cast<RawTime>(std::uint64_t{rate} * parts);
    return ceilDiv(static_cast<RawTime>(fields) * kRawSecondMilli, divisor);
}

// floor(time * h / K) without overflowing 128 bits: time may be as large as 2^128 - 1 and h (rate times
// lines, at most 2^64) would overflow the product, so the time is split into whole seconds-times-1000
// and a remainder below K.
std::uint64_t scaledFloor(RawTime time, std::uint64_t h) {
    const RawTime q = time / kRawSecondMilli;
    const RawTime r = time % kRawSecondMilli;
    // r < 2^67 and h < 2^64: r * h may need 131 bits, so split h as well.
    const std::uint64_t hHigh = h >> 32;
    const std::uint64_t hLow = h & 0xFFFFFFFFu;
    // floor(r * h / K) = floor((r * hHigh * 2^32 + r * hLow) / K).
    const RawTime a = r * hHigh; // < 2^99
    const RawTime aq = a / kRawSecondMilli;
    const RawTime ar = a % kRawSecondMilli; // < 2^67
    // (ar * 2^32 + r * hLow) < 2^100: fits.
    const RawTime rest = ((ar << 32) + r * hLow) / kRawSecondMilli;
    return static_cast<std::uint64_t>(q * h + (aq << 32) + rest);
}

} // namespace

std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rateMilliHz) {
    return static_cast<std::uint64_t>(fieldSpan(fields, parts, rateMilliHz) >> 32);
}

RawTime fieldPeriod(std::uint32_t rateMilliHz) {
    return fieldSpan(1, 1, rateMilliHz);
}

void EmulatedTime::advanceTo(std::uint64_t ticks) {
    advanceRawTo(static_cast<RawTime>(ticks) << 32);
}

std::uint32_t EmulatedTime::fieldsSinceBoundary(std::uint32_t rate) const {
    if (rate == 0 || now_ <= boundary_) return 0;
    const RawTime n = (now_ - boundary_) / fieldPeriod(rate);
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

std::uint64_t EmulatedTime::ticksToNextField(std::uint32_t rate) const {
    if (rate == 0) return 0;
    const RawTime period = fieldPeriod(rate);
    const RawTime elapsed = now_ > boundary_ ? now_ - boundary_ : 0;
    const RawTime q = elapsed / period;
    return static_cast<std::uint64_t>(ceilDiv((q + 1) * period - elapsed, RawTime{1} << 32));
}

std::uint64_t EmulatedTime::hSyncCountAt(RawTime time, std::uint32_t rate, std::uint32_t lines) {
    if (rate == 0 || lines == 0) return 0;
    return scaledFloor(time, std::uint64_t{rate} * lines);
}

std::uint64_t EmulatedTime::hSyncCount(std::uint32_t rate, std::uint32_t lines) const {
    return hSyncCountAt(now_, rate, lines);
}

std::uint64_t EmulatedTime::hSyncsSinceBoundary(std::uint32_t rate, std::uint32_t lines) const {
    if (rate == 0 || lines == 0) return 0;
    const std::uint64_t h = std::uint64_t{rate} * lines;
    return scaledFloor(now_, h) - scaledFloor(boundary_, h);
}

EmulatedTime::Anchor EmulatedTime::chooseAnchor(std::uint32_t fields, std::uint32_t parts,
                                                std::uint32_t rate) const {
    if (partIndex_ != 0 && fields == anchorFields_ && parts == anchorParts_)
        return {cadenceAnchor_, partIndex_};
    const RawTime run = fieldSpan(fields, 1, rate);
    const RawTime period = fieldPeriod(rate);
    // A rate of 0 has no grid to move along (and a period of 0 would divide by zero).
    if (period != 0 && boundary_ + run < now_) {
        // More than a whole run behind: move along the field grid by whole periods, skipping the fields
        // the clock has already passed.
        const RawTime d = now_ - (boundary_ + run);
        return {boundary_ + (d - d % period), 0};
    }
    return {boundary_, 0};
}

EmulatedTime::DisplayWaitPlan EmulatedTime::planDisplayWait(std::uint32_t fields, std::uint32_t parts,
                                                            std::uint32_t rate) const {
    const Anchor a = chooseAnchor(fields, parts, rate);
    // The product is 32-bit by definition of the step; a wrap to 0 gives the anchor itself.
    const std::uint32_t covered = fields * (a.index + 1);
    return {a.anchor, a.index + 1, a.anchor + fieldSpan(covered, parts, rate)};
}

std::optional<std::uint64_t> EmulatedTime::displayWaitEndTicks(std::uint32_t fields, std::uint32_t parts,
                                                               std::uint32_t rate) const {
    if (fieldSpan(fields, parts, rate) == 0) return std::nullopt;
    return static_cast<std::uint64_t>(planDisplayWait(fields, parts, rate).end >> 32);
}

bool EmulatedTime::advanceDisplayFields(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate) {
    if (fieldSpan(fields, parts, rate) == 0) return false;
    const DisplayWaitPlan plan = planDisplayWait(fields, parts, rate);
    cadenceAnchor_ = plan.anchor;
    anchorFields_ = fields;
    anchorParts_ = parts;
    partIndex_ = plan.partNumber == parts ? 0 : plan.partNumber;
    boundary_ = plan.end;
    if (boundary_ >= now_) now_ = boundary_;
    return true;
}

} // namespace psx::frame
