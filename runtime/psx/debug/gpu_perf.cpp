// The performance meter: logic-frame phases, per-present GPU work, the present cadence on a 60.00 Hz grid
// and the wall-clock present intervals, with their run-end report.
#include "psx/debug/gpu_perf.h"

#include "psx/present/display_presenter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace {

constexpr std::string_view kPerf = "perf";
constexpr std::string_view kPlaycheck = "playcheck";

} // namespace

std::uint8_t GpuPerf::spanOf(Phase phase) {
    // The phases shift up by one because span 0 is "pre", work done before `markPre`: Audio, value
    // 1, becomes span 2. The enum's fixed underlying type can hold values past Replay, and those
    // land in "other" instead of indexing past `kSpanNames`.
    const auto value = static_cast<std::uint8_t>(phase);
    return value <= 4 ? static_cast<std::uint8_t>(value + 1) : std::uint8_t{6};
}

void GpuPerf::broken(const std::string& line) {
    tallow::error(kPerf, "{}", line);
    std::abort();
}

std::int32_t GpuPerf::perfOn() {
    const std::int64_t old = recheckCountdown;
    recheckCountdown = old - 1;
    // The old count is tested, so a reload of 30 answers 29 calls from `onState` and the 30th
    // reads the channel again. The initial 0 makes the first call read it.
    if (old >= 2) return onState;
    onState = tallow::channel_on(kPerf) ? 1 : 0;
    recheckCountdown = 30;
    return onState;
}

// Bills the work since the last charge to the innermost open phase, or to `baseSpan` when none is
// open. Callers must charge before they change `depth` or `baseSpan`, or the elapsed work goes to
// the wrong span. An outer phase is not billed for the phases nested in it.
void GpuPerf::charge() {
    const std::uint64_t now = clock.now();
    const std::uint8_t span = depth > 0 ? openSpans[depth - 1] : baseSpan;
    spanWork[span] += now - lastCharge;
    lastCharge = now;
}

void GpuPerf::frameBegin() {
    // The other frame and phase calls test the `onState` left here rather than the channel, so a
    // channel switched mid-frame does not split a begin from its end.
    if (perfOn() != 1) {
        clock.stop();
        return;
    }
    if (depth > 0) broken(fmt::format("a logic frame began inside the {} phase", kSpanNames[openSpans[0]]));
    clock.start();
    frameStart = clock.now();
    lastCharge = frameStart;
    spanWork.fill(0);
    baseSpan = 0;
}

void GpuPerf::markPre() {
    if (onState <= 0) return;
    charge();
    // From here, work outside the phases counts as "other" until the next `frameBegin` sets the
    // base back to "pre".
    baseSpan = 6;
}

void GpuPerf::phaseBegin(Phase phase) {
    if (onState <= 0) return;
    if (depth == kMaxDepth) broken(fmt::format("phases nest deeper than {}", kMaxDepth));
    charge();
    openSpans[depth++] = spanOf(phase);
}

void GpuPerf::phaseEnd(Phase phase) {
    if (onState <= 0) return;
    if (depth == 0 || openSpans[depth - 1] != spanOf(phase))
        broken(fmt::format("the {} phase ended while it was not the innermost open phase",
                           kSpanNames[spanOf(phase)]));
    charge();
    --depth;
}

void GpuPerf::frameEnd() {
    if (onState <= 0) return;
    charge();
    if (depth > 0) broken(fmt::format("a logic frame ended inside the {} phase", kSpanNames[openSpans[0]]));
    for (std::size_t i = 0; i < kSpans; ++i)
        spanHistograms[i].add(spanWork[i]);
    // The charge above moved `lastCharge` to the frame's end, so the spans add up to this total.
    // Begin at 100, Audio from 130 to 180, `markPre` at 190 and end at 200 give pre 40, audio 50,
    // other 10, total 100.
    const std::uint64_t total = lastCharge - frameStart;
    frameHistogram.add(total);
    ++framesMetered;
    tallow::debug(frameChannel, "frame {} {}: pre={} padfence={} audio={} game-logic={} present={} replay={} other={} total={}",
                  framesMetered, clock.unit() == tallow::perf::WorkUnit::cpu_time ? "cpu-ns" : "insn", spanWork[0],
                  spanWork[1], spanWork[2], spanWork[3], spanWork[4], spanWork[5], spanWork[6], total);
}

void GpuPerf::presentWork(const psx::render::GpuWork& work) {
    if (onState <= 0) return;
    for (std::size_t i = 0; i < kGpuCountNames.size(); ++i)
        gpuHistograms[i].add(work.*kGpuCountNames[i].counter);
    tallow::debug(frameChannel,
                  "present gpu: draws={} binds={} passes={} copies={} triangles={} pixels={} copy-pixels={} "
                  "upload-bytes={}",
                  work.draws, work.pipelineBinds, work.renderPasses, work.textureCopies, work.triangles, work.pixels,
                  work.copyPixels, work.uploadBytes);
}

void GpuPerf::planned(const psx::present::PresentNote& note, double fieldPeriodMs) {
    ++plannedPresents;
    std::optional<double> shown;
    if (note.shown) {
        const double to = static_cast<double>(*note.shown);
        // A blend of two records counts as a fractional position: from 10 to 12 with t 0.25 is
        // 10.5. Without `from` the position is the shown record itself, and without `shown` it
        // stays unknown.
        shown = note.from ? static_cast<double>(*note.from) + note.t * (to - static_cast<double>(*note.from)) : to;
    }
    const double ticks = pendingPlanTicks;
    pendingPlanTicks = 0;
    if (logicTimeMs) {
        const double t = fieldPeriodMs * ticks + *logicTimeMs;
        // Vblanks before this present still show the previous one, so `lastPlanned` is replaced
        // after the loop. The comparison is strict: a present exactly on a vblank is the one shown
        // there. With 20 ms fields and one field per present, the present at 20 ms first settles
        // the vblanks at 0 and 16.67 ms with its predecessor.
        while (t > nextVblankMs) {
            showOnVblank(lastPlanned);
            ++vblankIndex;
            // Multiplied from the index rather than summed, so rounding errors do not build up
            // over a long run.
            nextVblankMs = static_cast<double>(vblankIndex) * kVblankMs;
        }
        logicTimeMs = t;
    } else {
        // The first present of a series is the origin of the time axis; fields held before it are
        // dropped.
        logicTimeMs = 0.0;
        vblankIndex = 0;
        nextVblankMs = 0;
    }
    lastPlanned = shown;
}

void GpuPerf::showOnVblank(std::optional<double> shown) {
    ++vblanks;
    // The outer optional is empty until the series has had a vblank, the inner one when that
    // vblank's position was unknown. A first vblank therefore has no step to count, while a step
    // with an unknown end counts as unknown.
    if (vblankShown) {
        if (shown && *vblankShown) {
            // Keys are signed hundredths of a record, so a move from 10.0 to 10.5 counts under 50
            // and a repeated picture under 0.
            const auto key = static_cast<std::int32_t>(std::lround((*shown - **vblankShown) * 100.0));
            ++cadence[key];
        } else {
            ++unknownCadence;
        }
    }
    vblankShown = shown;
}

// Drops the anchors of both present series so that the gap across a restart is not measured as an
// interval or a cadence step; the run's totals stay. `nextVblankMs` and `lastPlanned` need no
// reset, as the next `planned` call sets both before they are read.
void GpuPerf::restartPresentSeries() {
    presentStarted = false;
    pendingPresentTicks = 0;
    logicTimeMs.reset();
    pendingPlanTicks = 0;
    vblankShown.reset();
    vblankIndex = 0;
}

void GpuPerf::presented(std::chrono::steady_clock::time_point when, double vsyncMsNow) {
    const double ticks = pendingPresentTicks;
    pendingPresentTicks = 0;
    // The first present has no predecessor and just sets the anchor; its held fields are already
    // cleared above, so they do not widen the next interval's limit.
    if (!presentStarted) {
        presentStarted = true;
        lastPresent = when;
        return;
    }
    const double interval =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(when - lastPresent).count()) /
        1'000'000.0;
    lastPresent = when;
    intervalHistogram.add(interval);
    ++intervals;
    // A period that is not positive keeps the last known one. Until one is known, no interval
    // counts as missed.
    if (vsyncMsNow > 0) vsyncMs = vsyncMsNow;
    if (vsyncMs > 0) {
        // Half a period of slack absorbs jitter: two held fields at 16.67 ms allow 41.67 ms. With
        // no fields noted, one period is expected and the limit is 25 ms.
        const double threshold = ticks > 0 ? (ticks + 0.5) * vsyncMs : 1.5 * vsyncMs;
        if (interval > threshold) {
            ++missed;
            ++missRun;
            if (longestMissRun < missRun) longestMissRun = missRun;
            // Returns past the reset below, so consecutive misses extend the run and an interval
            // within the limit ends it.
            return;
        }
    }
    missRun = 0;
}

std::string GpuPerf::presentSummary() const {
    const double share = intervals > 0 ? static_cast<double>(missed) * 100.0 / static_cast<double>(intervals) : 0.0;
    return fmt::format("intervals={} p50={:.2f}ms p99={:.2f}ms worst={:.2f}ms vsync={:.2f}ms missed={} ({:.2f}%) "
                       "longest_miss_run={} beyond_range={}",
                       intervals, intervalHistogram.percentileMs(0.5), intervalHistogram.percentileMs(0.99),
                       intervalHistogram.largestMs(), vsyncMs, missed, share, longestMissRun,
                       intervalHistogram.overflow());
}

std::string GpuPerf::cadenceSummary() const {
    std::string text = fmt::format("vblanks={} planned_presents={} unknown={} logic ticks advanced per 60.00 Hz vblank:",
                                   vblanks, plannedPresents, unknownCadence);
    // The map is ordered, so steps print in ascending order, backward ones first; "1.00x20" means
    // twenty vblanks that advanced by one record.
    for (const auto& [key, count] : cadence)
        text += fmt::format(" {:.2f}x{}", static_cast<double>(key) / 100.0, count);
    return text;
}

void GpuPerf::report() const {
    tallow::info(kPlaycheck, "presents: {}", presentSummary());
    tallow::info(kPlaycheck, "cadence: {}", cadenceSummary());
    reportCost();
}

void GpuPerf::reportCost() const {
    const bool instructions = clock.unit() != tallow::perf::WorkUnit::cpu_time;
    const char* unit = instructions ? "Minsn" : "cpu-ms";
    const char* description = instructions ? "user-space instructions retired (perf_event, per product thread)"
                                           : "thread CPU time (no instruction counter on this host), NOT instructions";
    tallow::debug(kPerf, "cpu run-end: {} logic frames metered in {}; {} product thread(s) uncounted", framesMetered,
                  description, clock.missing());
    const auto line = [&](const char* name, const tallow::perf::CountHistogram& h) {
        // The factor of one millionth suits both units: instructions become millions and
        // nanoseconds become milliseconds.
        tallow::debug(kPerf, "cpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/frame, total {:.1f} {}", name,
                      static_cast<double>(h.percentile(0.5)) * 0.000001, static_cast<double>(h.percentile(0.99)) * 0.000001,
                      static_cast<double>(h.max()) * 0.000001, unit, static_cast<double>(h.sum()) * 0.000001, unit);
    };
    for (std::size_t i = 0; i < kSpans; ++i)
        line(kSpanNames[i], spanHistograms[i]);
    line("frame", frameHistogram);
    // `presentWork` adds one sample to each GPU histogram per call, so the first one's count
    // stands for them all.
    tallow::debug(kPerf, "gpu run-end: {} record presents metered", gpuHistograms[0].count());
    for (std::size_t i = 0; i < kGpuCountNames.size(); ++i) {
        const GpuCountRow& row = kGpuCountNames[i];
        const tallow::perf::CountHistogram& h = gpuHistograms[i];
        tallow::debug(kPerf, "gpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/present, total {:.1f} {}", row.name,
                      static_cast<double>(h.percentile(0.5)) * row.scale,
                      static_cast<double>(h.percentile(0.99)) * row.scale, static_cast<double>(h.max()) * row.scale,
                      row.unit, static_cast<double>(h.sum()) * row.scale, row.unit);
    }
}
