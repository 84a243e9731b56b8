#pragma once
// The performance meter of one booted title (Game::gpuPerf). Four series:
//  1. logic frames: the game thread's work between frameBegin and frameEnd, split by nested phases into
//     seven spans and histogrammed per span;
//  2. per-present GPU work (GpuWork) of the record renderer;
//  3. present cadence: the planned presents replayed on an emulated-time axis, asking at every vblank of a
//     60.00 Hz display how far the shown record sequence advanced since the vblank before;
//  4. present intervals: the wall-clock time between presents to the window, with the intervals that
//     missed a vblank.
// Series 1 and 2 run only while the "perf" channel is on, as frameBegin decides; nothing in this product
// opens a logic frame, so they stay empty and the phase calls return at once. Series 3 and 4 are fed by
// the frame pacer (heldFor), the display presenter (planned), the renderer (presented) and the title
// session (restartPresentSeries), and the run-end report prints them (report).
//
// Misusing the phase discipline (a frame beginning or ending inside a phase, a fifth nested phase, a phase
// ending while another is innermost) is a broken invariant: one error line on "perf", then abort.
// Main thread only.
#include "psx/frame/frame_pacer.h"
#include "psx/render/gpu_work.h"
#include "tallow/log.h"
#include "tallow/perf.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace psx::present {
struct PresentNote;
}

class GpuPerf {
public:
    enum class Phase : std::uint8_t { PadFence = 0, Audio = 1, GameLogic = 2, Present = 3, Replay = 4 };

    static constexpr std::size_t kSpans = 7;
    static constexpr std::array<const char*, kSpans> kSpanNames = {"pre",     "padfence", "audio", "game-logic",
                                                                    "present", "replay",   "other"};
    static constexpr std::uint64_t kMaxDepth = 4;
    static constexpr double kVblankMs = 16.666666666666668;

    struct GpuCountRow {
        const char* name;
        std::uint64_t psx::render::GpuWork::*counter;
        double scale;
        const char* unit;
    };
    static constexpr std::array<GpuCountRow, 8> kGpuCountNames = {{
        {"draws", &psx::render::GpuWork::draws, 1.0, "draws"},
        {"pipeline binds", &psx::render::GpuWork::pipelineBinds, 1.0, "binds"},
        {"render passes", &psx::render::GpuWork::renderPasses, 1.0, "passes"},
        {"texture copies", &psx::render::GpuWork::textureCopies, 1.0, "copies"},
        {"triangles", &psx::render::GpuWork::triangles, 0.001, "ktri"},
        {"pixels", &psx::render::GpuWork::pixels, 0.000001, "Mpx"},
        {"copy pixels", &psx::render::GpuWork::copyPixels, 0.000001, "Mpx"},
        {"upload", &psx::render::GpuWork::uploadBytes, 1.0 / 1024.0, "KiB"},
    }};

    // Opens a phase for its lifetime.
    class PhaseScope {
    public:
        PhaseScope(GpuPerf& perf, Phase phase) : perf_(perf), phase_(phase) { perf_.phaseBegin(phase_); }
        ~PhaseScope() { perf_.phaseEnd(phase_); }
        PhaseScope(const PhaseScope&) = delete;
        PhaseScope& operator=(const PhaseScope&) = delete;

    private:
        GpuPerf& perf_;
        Phase phase_;
    };

    GpuPerf() = default;
    GpuPerf(const GpuPerf&) = delete;
    GpuPerf& operator=(const GpuPerf&) = delete;

    // Span 1..5 for the five phases; "other" for any other value.
    static std::uint8_t spanOf(Phase phase);

    // -1 undecided, 0 off, 1 on; the "perf" channel is read on the first call and every 30th after it.
    std::int32_t perfOn();

    void frameBegin();
    void markPre();
    void phaseBegin(Phase phase);
    void phaseEnd(Phase phase);
    void frameEnd();
    void presentWork(const psx::render::GpuWork& work);

    // The frame pacer's step held the display for this many fields (quota / parts).
    void heldFor(double fields) {
        pendingPlanTicks += fields;
        pendingPresentTicks += fields;
    }
    void planned(const psx::present::PresentNote& note, double fieldPeriodMs);
    void showOnVblank(std::optional<double> shown);
    void restartPresentSeries();
    void presented(std::chrono::steady_clock::time_point when, double vsyncMsNow);

    void report() const;
    std::string presentSummary() const;
    std::string cadenceSummary() const;
    void reportCost() const;

    std::int32_t onState = -1;
    std::int64_t recheckCountdown = 0;
    tallow::Channel frameChannel{"perfframe"};
    tallow::perf::WorkClock clock;
    std::uint64_t frameStart = 0;
    std::uint64_t lastCharge = 0;
    std::array<std::uint64_t, kSpans> spanWork{};
    std::array<std::uint8_t, kMaxDepth> openSpans{};
    std::uint64_t depth = 0;
    std::uint8_t baseSpan = 0;
    std::array<tallow::perf::CountHistogram, kSpans> spanHistograms{};
    tallow::perf::CountHistogram frameHistogram;
    std::uint64_t framesMetered = 0;
    std::array<tallow::perf::CountHistogram, 8> gpuHistograms{};
    double pendingPlanTicks = 0;
    std::optional<double> logicTimeMs;
    std::optional<double> lastPlanned;
    double nextVblankMs = 0;
    std::optional<std::optional<double>> vblankShown;
    std::uint64_t vblankIndex = 0;
    std::uint64_t vblanks = 0;
    std::uint64_t plannedPresents = 0;
    std::uint64_t unknownCadence = 0;
    std::map<std::int32_t, std::uint64_t> cadence;
    psx::frame::FrameTimeHistogram intervalHistogram;
    std::uint64_t intervals = 0;
    std::uint64_t missed = 0;
    std::uint64_t longestMissRun = 0;
    double vsyncMs = 0;
    std::uint64_t missRun = 0;
    std::chrono::steady_clock::time_point lastPresent{};
    bool presentStarted = false;
    double pendingPresentTicks = 0;

private:
    void charge();
    [[noreturn]] static void broken(const std::string& line);
};
