#pragma once
// Wall-clock pacing of a Game's display fields. For each picture it shows, and each in-between field that
// keeps the picture before, the frame presenter asks the title runtime for a deadline; by default that is
// subframeDeadline here, which steps emulated time by the title's cadence and answers the host time (ms,
// steady clock) at which the picture is due. On that road the pacer never sleeps to the deadline it answers,
// only, through finishShow, to that of a show still scheduled; wait() and the operations built on it sleep
// for callers that pace themselves.
//
// Steady pacing bases every deadline on the previous one, so it accumulates no drift; a deadline missed by
// more than one interval jumps forward to the next grid point at or after now (no catch-up burst).
//
// One per Game, created without a deadline. Main thread only; sleeping blocks the main thread.
#include "psx/frame/emulated_time.h"

#include <array>
#include <cstdint>
#include <optional>

class Core;

namespace psx::frame {

// Host time in milliseconds from the monotonic steady clock.
double hostTimeMs();
// Sleeps until the host time reaches deadlineMs (nothing when it already has).
void sleepUntilMs(double deadlineMs);

struct PaceInputs {
    bool skip = false;           // do not pace (nopace, or fast-forwarding)
    std::int32_t fields = 0;     // display fields the step covers
    std::int32_t parts = 0;      // parts the fields are split into
    std::uint32_t rate = 0;      // display field rate, millihertz
    double now = 0;              // host ms
    std::uint64_t reserved[2]{}; // left zero, never read
};

struct PacePlan {
    bool paced = false;
    bool noFieldCount = false;
    bool noRate = false;
    std::int32_t fields = 1;
    std::int32_t parts = 1;
    double intervalMs = 0;
    double sleepMs = 0;
    double deadlineMs = 0;
    bool resynced = false;
};

class FramePacer {
public:
    // Plans one step, keeps its deadline when paced and gives the one-time warnings.
    PacePlan plan(PaceInputs inputs);
    // One step: finishes the show in progress, plans at the current host time, steps emulated time by the
    // plan's cadence when advanceTiming (and a rate is known), and answers the deadline when paced.
    std::optional<double> deadline(Core& core, PaceInputs inputs, bool advanceTiming);
    static void wait(std::optional<double> deadline);

    std::optional<double> subframeDeadline(Core& core, FieldCadence cadence);
    std::optional<double> presentedFieldsDeadline(Core& core, FieldCadence cadence);
    void paceSubframeFields(Core& core, FieldCadence cadence);
    void waitPresentedFields(Core& core, FieldCadence cadence);
    // Paces a host-drawn screen at the NTSC rate, without stepping emulated time.
    void hostScreenPace(Core& core);

    double lastDeadlineMs() const { return lastDeadline_; }
    bool hasDeadline() const { return hasDeadline_; }
    // Quota fields of all paced steps.
    std::uint64_t pacedFields() const { return pacedFields_; }

    // The host clock deadline() reads; tests inject their own.
    double (*clock)() = &hostTimeMs;

private:
    PaceInputs guestInputs(Core& core, FieldCadence cadence) const;

    double lastDeadline_ = 0;
    bool hasDeadline_ = false;
    bool warnedNoFieldCount_ = false;
    bool warnedNoRate_ = false;
    std::uint64_t pacedFields_ = 0;
};

// Frame times in 0.25 ms counters up to 128 ms, plus an overflow counter, for present-interval statistics.
class FrameTimeHistogram {
public:
    static constexpr int kCounters = 512;
    static constexpr double kCounterMs = 0.25;

    void add(double ms);
    double meanMs() const;
    // The upper edge of the first counter whose running sum reaches rank round(p * count) (p clamped to
    // [0, 1], the rank at least 1), or the largest time when the rank lies in the overflow; 0 with no times.
    double percentileMs(double p) const;

    std::uint64_t counter(int i) const { return counters_[static_cast<std::size_t>(i)]; }
    std::uint64_t overflow() const { return overflow_; }
    std::uint64_t count() const { return count_; }
    double largestMs() const { return largest_; }
    double sumMs() const { return sum_; }

private:
    std::array<std::uint64_t, kCounters> counters_{};
    std::uint64_t overflow_ = 0;
    std::uint64_t count_ = 0;
    double largest_ = 0;
    double sum_ = 0;
};

} // namespace psx::frame
