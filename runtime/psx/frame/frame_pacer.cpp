/*
 * Turns field cadences into deadlines on the host clock and sleeps until them. The guest and
 * host-screen operations all go through deadline(), which reads the clock, has plan() place the
 * step on the grid, then updates emulated time and the counters. They share one last deadline, so
 * each paced step shifts the base of the next, whichever operation made it. The histogram at the
 * end shares no state with the pacer.
 */
#include "psx/frame/frame_pacer.h"

#include "psx/game/game.h"
#include "tallow/log.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace psx::frame {

namespace {
// NTSC, for host-drawn screens.
constexpr std::uint32_t kHostScreenRateMilliHz = 59817;
// Just short of 2^63 ns, the most the sleep's signed 64-bit nanosecond count holds.
constexpr double kLongestSleepMs = 9'223'372'036'000.0;
} // namespace

double hostTimeMs() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) /
           1'000'000.0;
}

void sleepUntilMs(double deadlineMs) {
    const double remaining = deadlineMs - hostTimeMs();
    // The negated test also returns for a NaN deadline, which must not reach the integer cast
    // below.
    if (!(remaining > 0)) return;
    // Casting a double beyond the 64-bit range is undefined, so such a wait, infinity included,
    // takes the longest sleep instead.
    if (remaining >= kLongestSleepMs) {
        std::this_thread::sleep_for(std::chrono::nanoseconds::max());
        return;
    }
    // Rounded up, so that the sleep is not cut a fraction of a nanosecond short of the deadline.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(remaining * 1'000'000.0))));
}

PacePlan FramePacer::plan(PaceInputs inputs) {
    PacePlan p;
    p.deadlineMs = lastDeadline_;
    // Zero and negative parts become 1, which keeps the interval's division valid.
    p.parts = inputs.parts >= 2 ? inputs.parts : 1;
    p.fields = inputs.fields;
    if (p.fields <= 0) {
        p.noFieldCount = true;
        p.fields = 1;
    }
    p.noRate = inputs.rate == 0;
    if (!inputs.skip && !p.noRate) {
        p.paced = true;
        // Fields times 1,000,000 over millihertz gives milliseconds: 1 field at 59817 mHz is about
        // 16.718 ms, and 2 parts halve that.
        p.intervalMs = static_cast<double>(p.fields) * 1'000'000.0 / static_cast<double>(inputs.rate) /
                       static_cast<double>(p.parts);
        // The first paced step has no grid yet and starts one at the current time, so its deadline
        // lies one interval ahead.
        const double base = hasDeadline_ ? lastDeadline_ : inputs.now;
        double deadline = base + p.intervalMs;
        if (deadline > inputs.now) {
            p.sleepMs = deadline - inputs.now;
        } else {
            // A lag of at most one interval keeps the past deadline with no sleep, so the next
            // step makes up the time. With an interval of 10, a deadline of 100 and now at 105,
            // the next deadline is still 110.
            const double lag = inputs.now - deadline;
            if (lag > p.intervalMs) {
                // Whole intervals keep the grid's phase. With an interval of 10, a deadline of 100
                // and now at 125, the lag of 25 rounds up to 3 intervals: the deadline becomes 130
                // and the sleep 5.
                deadline += std::ceil(lag / p.intervalMs) * p.intervalMs;
                p.sleepMs = deadline - inputs.now;
                p.resynced = true;
            }
        }
        p.deadlineMs = deadline;
    }
    if (p.noFieldCount && !warnedNoFieldCount_) {
        warnedNoFieldCount_ = true;
        tallow::warn("gpu",
                     "no guest field count: pacing 1 display field per call; the title's frame driver must "
                     "pass its cadence");
    }
    if (p.noRate && !warnedNoRate_) {
        warnedNoRate_ = true;
        tallow::warn("gpu", "no display field rate: not pacing");
    }
    // An unpaced step leaves the old deadline in place, so the first paced step after a long skip
    // usually finds itself late and resyncs.
    if (p.paced) {
        lastDeadline_ = p.deadlineMs;
        hasDeadline_ = true;
    }
    return p;
}

std::optional<double> FramePacer::deadline(Core& core, PaceInputs inputs, bool advanceTiming) {
    Game& game = *core.game;
    game.presenter.finishShow();
    // Read after finishShow, which may sleep; an earlier reading would be stale and make the
    // plan's sleep too long.
    inputs.now = clock();
    const PacePlan p = plan(inputs);
    // Does not depend on p.paced: a skipped step still moves emulated time by its cadence.
    if (advanceTiming && !p.noRate)
        game.timing.advanceDisplayFields(FieldCadence{p.fields, p.parts}, inputs.rate);
    if (p.paced) pacedFields_ += static_cast<std::uint64_t>(p.fields);
    game.gpuPerf.heldFor(static_cast<double>(p.fields) / static_cast<double>(p.parts));
    if (!p.paced) return std::nullopt;
    tallow::debug("pacer", "interval={:.4f}ms sleep={:.4f}ms quota={} parts={} rate={}mHz{}", p.intervalMs,
                  p.sleepMs, p.fields, p.parts, inputs.rate, p.resynced ? " RESYNC" : "");
    return p.deadlineMs;
}

void FramePacer::wait(std::optional<double> deadline) {
    if (deadline) sleepUntilMs(*deadline);
}

PaceInputs FramePacer::guestInputs(Core& core, FieldCadence cadence) const {
    const Game& game = *core.game;
    PaceInputs inputs;
    // A pad resume fast-forwards unpaced while its recording still runs.
    inputs.skip = game.config.nopace || game.fastForwarding();
    inputs.fields = cadence.fields;
    inputs.parts = cadence.parts;
    inputs.rate = game.timing.displayFieldRateMilliHz();
    return inputs;
}

std::optional<double> FramePacer::subframeDeadline(Core& core, FieldCadence cadence) {
    return deadline(core, guestInputs(core, cadence), true);
}

std::optional<double> FramePacer::presentedFieldsDeadline(Core& core, FieldCadence cadence) {
    return deadline(core, guestInputs(core, cadence), false);
}

void FramePacer::paceSubframeFields(Core& core, FieldCadence cadence) {
    wait(subframeDeadline(core, cadence));
}

void FramePacer::waitPresentedFields(Core& core, FieldCadence cadence) {
    wait(presentedFieldsDeadline(core, cadence));
}

void FramePacer::hostScreenPace(Core& core) {
    PaceInputs inputs;
    // Only nopace skips here; fast-forwarding, which guestInputs also honours, does not.
    inputs.skip = core.game->config.nopace;
    inputs.fields = 1;
    inputs.parts = 1;
    inputs.rate = kHostScreenRateMilliHz;
    wait(deadline(core, inputs, false));
}

void FrameTimeHistogram::add(double ms) {
    // Negative and NaN times count as 0, so the index below cannot be negative.
    const double t = ms > 0 ? ms : 0.0;
    ++count_;
    sum_ += t;
    if (t > largest_) largest_ = t;
    const double scaled = t * 4.0;
    // 127.9 ms scales to 511.6 and lands in the last counter, 511; 128 ms scales to 512 and
    // overflows.
    if (!(scaled < static_cast<double>(kCounters)))
        ++overflow_;
    else
        ++counters_[static_cast<std::size_t>(scaled)];
}

double FrameTimeHistogram::meanMs() const {
    return count_ == 0 ? 0.0 : sum_ / static_cast<double>(count_);
}

double FrameTimeHistogram::percentileMs(double p) const {
    if (count_ == 0) return 0.0;
    const double q = p < 0 ? 0.0 : (p > 1 ? 1.0 : p);
    const auto rank = static_cast<std::uint64_t>(std::llround(q * static_cast<double>(count_)));
    std::uint64_t sum = 0;
    for (int i = 0; i < kCounters; ++i) {
        sum += counters_[static_cast<std::size_t>(i)];
        // The test for a nonzero sum keeps a rank of 0 from answering an empty first counter. With
        // 3 times in counter 0 and 1 in counter 66, p = 0.5 gives rank 2 and 0.25 ms, p = 1 gives
        // rank 4 and 16.75 ms.
        if (sum != 0 && sum >= rank) return (i + 1) * kCounterMs;
    }
    return largest_;
}

} // namespace psx::frame
