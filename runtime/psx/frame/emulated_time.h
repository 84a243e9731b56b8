#pragma once
// The emulated console clock of one machine: guest CPU ticks (33,868,800 per second, one per executed
// guest instruction) in exact fixed point, the last display-field boundary, and what is needed to split a
// run of fields into equal parts without rounding drift. Pure arithmetic: it knows no device, no video
// standard and no host clock; every field operation takes the field rate in millihertz, every scanline
// operation the lines per field. The Game's Timing owns one and is the only code that advances it.
//
// Every time value is an unsigned 128-bit count of raw units of 2^-32 tick. A duration of n fields at r
// millihertz is n * K / r raw units with K = 33,868,800 * 1000 * 2^32, so every product is formed in 128
// bits and rounded once, from an anchor, never accumulated.
//
// Main thread only.
#include <cstdint>
#include <optional>

namespace psx::frame {

using CpuTicks = std::uint64_t;
using RawTime = unsigned __int128;

inline constexpr std::uint64_t kCpuTicksPerSecond = 33868800;
// Raw units in one second, times 1000 for rates in millihertz.
inline constexpr RawTime kRawSecondMilli = static_cast<RawTime>(kCpuTicksPerSecond * 1000) << 32;

// One display-field step covers fields / parts display fields; (1, 1) is one step per field. Passed as
// one 64-bit value with fields in the low half.
struct FieldCadence {
    std::int32_t fields = 1;
    std::int32_t parts = 1;
    friend bool operator==(const FieldCadence&, const FieldCadence&) = default;
};

// Whole CPU ticks in fields / parts display fields at the rate (millihertz); 0 when any argument is 0.
std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rateMilliHz);

// Raw units of one field period at the rate, rounded up; 0 for rate 0.
RawTime fieldPeriod(std::uint32_t rateMilliHz);

class EmulatedTime {
public:
    struct DisplayWaitPlan {
        RawTime anchor = 0;
        std::uint32_t partNumber = 0; // part index + 1
        RawTime end = 0;
    };

    // Whole ticks.
    void advanceInstructions(std::uint32_t n) { now_ += static_cast<RawTime>(n) << 32; }
    // Moves now to the tick count when that is later: no advance runs the clock backwards.
    void advanceTo(std::uint64_t ticks);
    void advanceRawTo(RawTime raw) {
        if (raw > now_) now_ = raw;
    }

    std::uint64_t nowTicks() const { return static_cast<std::uint64_t>(now_ >> 32); }
    std::uint64_t boundaryTicks() const { return static_cast<std::uint64_t>(boundary_ >> 32); }
    RawTime now() const { return now_; }
    RawTime boundary() const { return boundary_; }

    std::uint32_t fieldsSinceBoundary(std::uint32_t rate) const;
    // Whole ticks to the next field edge of the grid that starts at the boundary; a full period (rounded
    // up) when exactly on a grid point.
    std::uint64_t ticksToNextField(std::uint32_t rate) const;

    static std::uint64_t hSyncCountAt(RawTime time, std::uint32_t rate, std::uint32_t lines);
    std::uint64_t hSyncCount(std::uint32_t rate, std::uint32_t lines) const;
    std::uint64_t hSyncsSinceBoundary(std::uint32_t rate, std::uint32_t lines) const;

    // Where the boundary would land if advanceDisplayFields were called now with the same arguments, in
    // whole ticks (truncated); empty when the step length is 0.
    std::optional<std::uint64_t> displayWaitEndTicks(std::uint32_t fields, std::uint32_t parts,
                                                     std::uint32_t rate) const;
    DisplayWaitPlan planDisplayWait(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate) const;
    // Steps the boundary by one part of the cadence, a run that starts with the clock more than a whole run
    // past the boundary starting from a later point of the field grid; false, nothing changed, when the
    // step length is 0.
    bool advanceDisplayFields(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate);

    std::uint32_t partIndex() const { return partIndex_; }

    // Restores a saved clock: the cadence run starts afresh at the next step.
    void restore(RawTime now, RawTime boundary) {
        now_ = now;
        boundary_ = boundary;
        partIndex_ = 0;
    }

private:
    struct Anchor {
        RawTime anchor = 0;
        std::uint32_t index = 0;
    };
    Anchor chooseAnchor(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate) const;

    RawTime now_ = 0;
    RawTime boundary_ = 0;
    RawTime cadenceAnchor_ = 0;
    std::uint32_t anchorFields_ = 0;
    std::uint32_t anchorParts_ = 0;
    std::uint32_t partIndex_ = 0;
};

} // namespace psx::frame
