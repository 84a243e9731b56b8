#pragma once
// The per-field sound pump of one Game. Once per display field (from the title's field delivery) it closes
// the SPU's field with the field's exact number of CPU clocks and opens the next, drains the samples the
// field produced into a fixed buffer (silence of the expected length when the SPU produced none), and hands
// them to the title's audio tap, to the optional WAV capture and to the host audio stream.
//
// The host queue is kept small and steady: a batch is dropped when the queue is too long, playback pauses to
// re-prime when it runs dry, and the stream's consumption ratio is nudged to hold the queue near its
// target. Emulation is paced by display fields, not by the sound device. Main thread only; allocates
// nothing per field.
#include "psx/audio/host_audio.h"
#include "psx/audio/wav_writer.h"
#include "psx/frame/timing.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class Game;

namespace psx::render {
class RenderDevice;
}

// Turns display fields into whole CPU clocks and whole 44.1 kHz samples, carrying the remainders from field
// to field, so that the totals since the first field at a rate are the exact rational sums rounded down.
class SpuFieldCadence {
public:
    static constexpr std::uint32_t kSampleRateHz = 44100;
    static constexpr std::uint64_t kCpuClockHz = 33868800;

    struct Plan {
        std::int32_t clocks = 0;
        std::int32_t samples = 0;
    };

    // One field at `rate`; a rate other than the last one's starts from zero remainders.
    Plan advance(psx::frame::DisplayFieldRate rate);

private:
    psx::frame::DisplayFieldRate key_{};
    std::uint64_t clockRemainder_ = 0;
    std::uint64_t sampleRemainder_ = 0;
};

class SpuAudio {
public:
    // Bytes of S16 stereo at 44100 Hz (4 a frame).
    static constexpr int kDropCeiling = 31752; // 180 ms: a batch is dropped when the queue holds this
    static constexpr int kTarget = 15876;      // 90 ms: priming threshold and the drift control's aim
    static constexpr double kLevelSmoothing = 1.0 / 60.0;
    static constexpr double kRatioSwing = 0.005;
    static constexpr std::uint32_t kWavLimitBytes = 105839999; // appends while at most this (600 s)
    static constexpr std::uint32_t kWavSyncBytes = 176400;     // size fix-up after each second
    static constexpr int kBufferFrames = 951;                  // the largest field (887) plus 64

    struct FieldSummary {
        std::int32_t renderedFrames = 0;
        std::uint32_t pcmHash = 0x811C9DC5;
        std::uint32_t nonZero = 0;
        std::uint32_t peak = 0;
    };

    explicit SpuAudio(Game& game);
    ~SpuAudio();
    SpuAudio(const SpuAudio&) = delete;
    SpuAudio& operator=(const SpuAudio&) = delete;

    void init();
    void frame();
    // The host half of `frame`: `count` stereo frames.
    void feedHost(const std::int16_t* frames, int count);
    void reportQueue() const;
    void wavOpen(const char* path);
    void wavReopen(const char* path);
    // One attempt to open the host stream; a refusal or failure marks the host output failed for good.
    bool openHostDevice();

    // Interleaved int16 stereo frames as 32-bit FNV-1a over their little-endian bytes, with the non-zero
    // count and the peak magnitude.
    static FieldSummary summarise(const std::int16_t* frames, int count);

    Game& game;
    psx::audio::HostAudioOutput output;
    // The host stream; a test may put a stream of its own here before the first field.
    std::unique_ptr<psx::audio::HostAudioOutput::Stream> stream;
    // Whether the run shows a window; the session points this at the process's render device.
    const psx::render::RenderDevice* renderDevice = nullptr;
    bool running = false;
    double level = kTarget;
    std::uint64_t reprimes = 0;
    std::uint64_t drops = 0;
    int hostState = 0; // 0 not yet initialised, 1 allowed, -1 refused or failed (never retried)
    std::optional<psx::audio::WavWriter> wav;
    std::uint32_t lastSync = 0;
    SpuFieldCadence cadence;
    std::optional<SpuFieldCadence::Plan> pendingPlan;
    FieldSummary fieldSummary;
    std::array<std::int16_t, 2 * kBufferFrames> buffer{};
    std::uint64_t fieldCounter = 0;

private:
    using Clock = std::chrono::steady_clock;
    bool shown() const;

    struct Profile {
        double finishFieldMs = 0;
        double intervalMs = 0;
        int count = 0;
        std::optional<Clock::time_point> previous;
    } profile_;
    struct RateWindow {
        std::optional<Clock::time_point> start;
        std::int64_t samples = 0;
        std::uint64_t droppedAtEntry = 0;
        std::uint64_t calls = 0;
    } rateWindow_;
};
