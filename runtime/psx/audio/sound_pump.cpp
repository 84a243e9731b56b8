/*
 * Paces the SPU by display fields and passes each field's samples on. frame() closes the field
 * opened by the call before, plans and opens the next, then drains the samples into one shared
 * buffer that the title's tap, the summary, the WAV capture and feedHost read in turn. hostState
 * gates the host part alone, so tap and capture go on without a sound device. init() must run
 * before host output can start, and feedHost steers the queue through the running flag and the
 * smoothed level.
 */
#include "psx/audio/sound_pump.h"

#include "psx/audio/spu.h"
#include "psx/config/diagnostic_config.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>

namespace {

const tallow::Channel kProfileChannel("spuprof");
const tallow::Channel kRateChannel("audiorate");
const tallow::Channel kFieldChannel("audiofield");
const tallow::Channel kAudioChannel("audio");

// The most samples a field at `rate` can plan: its whole share plus one carried from the remainders.
constexpr std::uint64_t mostFieldSamples(psx::frame::DisplayFieldRate rate) {
    // Rounds up, because the carried remainder can be as large as numerator - 1. At 60000/1001
    // fields a second the share is 735.735 samples, so 736 is the most.
    return (std::uint64_t{rate.denominator} * SpuFieldCadence::kSampleRateHz + rate.numerator - 1) /
           rate.numerator;
}
static_assert(mostFieldSamples(psx::frame::kPalFieldRate) + 64 <= SpuAudio::kBufferFrames &&
                  mostFieldSamples(psx::frame::kNtscFieldRate) + 64 <= SpuAudio::kBufferFrames,
              "the buffer holds a field's samples and the 64 the SPU may give beyond them");

double millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

SpuFieldCadence::Plan SpuFieldCadence::advance(psx::frame::DisplayFieldRate rate) {
    // Remainders are counted in units of 1/numerator, so they mean nothing under another rate.
    if (!(rate == key_)) {
        key_ = rate;
        clockRemainder_ = 0;
        sampleRemainder_ = 0;
    }
    // A rate of no GPU clock, such as a default-made one, plans nothing rather than dividing by zero.
    if (rate.numerator == 0) return {};
    const std::uint64_t n = rate.numerator;
    const std::uint64_t c = clockRemainder_ + std::uint64_t{rate.denominator} * kCpuClockHz;
    clockRemainder_ = c % n;
    // At 60000/1001 the first field yields 44144100 / 60000 = 735 samples and carries 44100; the
    // second divides 44188200, yields 736 and carries 28200.
    const std::uint64_t s = sampleRemainder_ + std::uint64_t{rate.denominator} * kSampleRateHz;
    sampleRemainder_ = s % n;
    return {static_cast<std::int32_t>(c / n), static_cast<std::int32_t>(s / n)};
}

SpuAudio::SpuAudio(Game& game_) : game(game_), stream(std::make_unique<psx::audio::HostAudioOutput::Stream>()) {}

SpuAudio::~SpuAudio() {
    wav.reset();
    stream.reset();
}

bool SpuAudio::shown() const {
    // With no render device set this is false, and openHostDevice then gives up for good, so
    // renderDevice has to be set before a claimed session calls init.
    return renderDevice != nullptr && renderDevice->shown();
}

bool SpuAudio::openHostDevice() {
    if (!output.mayOpen(shown()) || !stream->open(static_cast<int>(SpuFieldCadence::kSampleRateHz))) {
        hostState = -1;
        return false;
    }
    return true;
}

void SpuAudio::init() {
    if (hostState != 0) return;
    const std::string path = psx::config::wav_capture_path();
    if (!path.empty() && !wav) wavOpen(path.c_str());
    // Set before the attempt, since openHostDevice may replace it with -1. An unclaimed session
    // stays at 1, and frame() opens the device once the output is claimed.
    hostState = 1;
    if (output.claimed()) openHostDevice();
}

void SpuAudio::wavOpen(const char* path) {
    wav.reset();
    wav.emplace(path, SpuFieldCadence::kSampleRateHz);
    // frame() subtracts this mark from the writer's byte count, so a mark from an earlier capture
    // must not carry over.
    lastSync = 0;
    if (wav->isOpen())
        tallow::info("spu_wav", "capturing SPU output -> {}", path);
    else
        wav.reset();
}

void SpuAudio::wavReopen(const char* path) {
    wavOpen(path);
}

SpuAudio::FieldSummary SpuAudio::summarise(const std::int16_t* frames, int count) {
    FieldSummary summary;
    summary.renderedFrames = count;
    for (int i = 0; i < 2 * count; ++i) {
        const std::int16_t v = frames[i];
        // The unsigned form gives plain bytes for negative samples: -2 is 0xFFFE and hashes as FE,
        // then FF.
        const auto bits = static_cast<std::uint16_t>(v);
        summary.pcmHash = (summary.pcmHash ^ (bits & 0xFFu)) * 16777619u;
        summary.pcmHash = (summary.pcmHash ^ (bits >> 8)) * 16777619u;
        if (v != 0) summary.nonZero += 1;
        // Widening to int first lets -32768 give 32768, which int16 cannot hold.
        summary.peak = std::max(summary.peak, static_cast<std::uint32_t>(std::abs(static_cast<int>(v))));
    }
    return summary;
}

void SpuAudio::frame() {
    fieldCounter += 1;
    if (hostState == 1 && output.claimed() && !stream->isOpen()) openHostDevice();

    const bool pal = game.core.gpuDevice().displayArea().pal;
    const psx::frame::DisplayFieldRate rate = pal ? psx::frame::kPalFieldRate : psx::frame::kNtscFieldRate;
    // The field must close with the same clocks it was opened with, so the stored plan wins even
    // if the display has just switched rate; the new rate applies from the next field. Only the
    // first call has no stored plan.
    const SpuFieldCadence::Plan current = pendingPlan ? *pendingPlan : cadence.advance(rate);

    const psx::audio::XaStream& xa = game.xa;
    // Copied before finishField, so that the log line below can show how far the XA stream moved
    // during this call.
    const std::uint32_t xaWrite = xa.writeIndex;
    const double xaRead = xa.readPosition;
    const std::uint32_t xaPulls = xa.pulls;
    const std::uint32_t xaSectors = xa.decodedSectors;

    if (kProfileChannel.enabled()) {
        const Clock::time_point begin = Clock::now();
        psx::audio::spu::finishField(current.clocks);
        const Clock::time_point end = Clock::now();
        profile_.finishFieldMs += millisecondsBetween(begin, end);
        if (profile_.previous) profile_.intervalMs += millisecondsBetween(*profile_.previous, begin);
        profile_.previous = begin;
        profile_.count += 1;
        if (profile_.count >= 60) {
            const double share =
                profile_.intervalMs > 0 ? 100.0 * profile_.finishFieldMs / profile_.intervalMs : 0.0;
            tallow::info("spu_prof", "spu::finishField {:.4f} ms | full frame iter {:.4f} ms | spu share {:.1f}%",
                         profile_.finishFieldMs / profile_.count, profile_.intervalMs / profile_.count, share);
            profile_.finishFieldMs = 0;
            profile_.intervalMs = 0;
            profile_.count = 0;
        }
    } else {
        psx::audio::spu::finishField(current.clocks);
    }

    const SpuFieldCadence::Plan next = cadence.advance(rate);
    pendingPlan = next;
    psx::audio::spu::beginField(game.timing.emulatedCpuTicks(), next.clocks);

    // The 64 extra frames leave room for samples beyond the plan; the static_assert above keeps
    // this request within the buffer.
    const int rendered = psx::audio::spu::render(buffer.data(), current.samples + 64);
    int count = rendered;
    if (rendered <= 0) {
        // Silence of the planned length keeps the capture and the host queue in step with the
        // fields.
        std::fill_n(buffer.begin(), 2 * current.samples, std::int16_t{0});
        count = current.samples;
    }

    if (psx::game::TitleAudio* tap = game.runtime.audio(game.core)) tap->fieldSamples(buffer.data(), count);

    fieldSummary = summarise(buffer.data(), count);
    // Puts back the SPU's own result, so a field filled with silence does not report its padded
    // count as rendered.
    fieldSummary.renderedFrames = rendered;

    tallow::debug(kFieldChannel,
                  "field={} pal={} expected_samples={} expected_clocks={} rendered_samples={} queued_samples={} "
                  "pcm_hash={:08X} pcm_nonzero={} pcm_peak={} xa_wr={} xa_rd={:.3f} xa_pulls={} xa_sectors={} "
                  "delta_wr={} delta_rd={:.3f} delta_pulls={} delta_sectors={}",
                  fieldCounter, pal ? 1 : 0, current.samples, current.clocks, rendered, count, fieldSummary.pcmHash,
                  fieldSummary.nonZero, fieldSummary.peak, xa.writeIndex, xa.readPosition, xa.pulls,
                  xa.decodedSectors, xa.writeIndex - xaWrite, xa.readPosition - xaRead, xa.pulls - xaPulls,
                  xa.decodedSectors - xaSectors);

    // The limit is tested before the append, so the last batch may pass it.
    if (wav && wav->dataBytes() <= kWavLimitBytes) {
        wav->append(buffer.data(), static_cast<std::uint32_t>(count));
        if (wav->dataBytes() - lastSync >= kWavSyncBytes) {
            lastSync = wav->dataBytes();
            wav->syncSizes();
        }
    }

    if (output.claimed() && hostState == 1 && stream->isOpen()) feedHost(buffer.data(), count);
}

void SpuAudio::feedHost(const std::int16_t* frames, int count) {
    int queued = stream->queuedBytes();
    if (kRateChannel.enabled()) {
        const Clock::time_point now = Clock::now();
        if (!rateWindow_.start) rateWindow_.start = now;
        rateWindow_.samples += count;
        rateWindow_.calls += 1;
        // Counted before the drop is decided, as are the samples above: the logged rate is what
        // was offered, not what was queued.
        if (queued >= kDropCeiling) rateWindow_.droppedAtEntry += 1;
        const double seconds = millisecondsBetween(*rateWindow_.start, now) / 1000.0;
        if (seconds >= 2.0) {
            tallow::info("audio_rate",
                         "{:.0f} samples/s (want {}), {} calls/{:.1f}s, drops={}, backlog={}, level={:.0f}, "
                         "ratio={:.5f}, run reprimes={} drops={}",
                         static_cast<double>(rateWindow_.samples) / seconds, SpuFieldCadence::kSampleRateHz,
                         rateWindow_.calls, seconds, rateWindow_.droppedAtEntry, queued, level,
                         stream->consumptionRatio(), reprimes, drops);
            rateWindow_ = RateWindow{now, 0, 0, 0};
        }
    }
    // An empty queue counts as a dry run only during playback, not while priming. The batch in
    // hand is not lost: it goes on to be queued as the first of the new priming.
    if (queued == 0 && running) {
        stream->pause();
        running = false;
        reprimes += 1;
        tallow::debug(kAudioChannel, "[spu_audio] queue ran empty: re-priming");
    } else if (queued >= kDropCeiling) {
        drops += 1;
        return;
    }
    // Nothing is queued while fast-forwarding, so the queue drains, the check above pauses
    // playback, and sound primes afresh afterwards.
    if (game.fastForwarding()) return;
    stream->put(frames, count);
    queued = stream->queuedBytes();
    if (running) {
        // Each batch moves the level by a sixtieth of the gap, so the jumps of single batches
        // hardly reach the ratio.
        level += (queued - level) * kLevelSmoothing;
        const double x = (level - kTarget) / kTarget;
        // A level of 23814 bytes is half above the target, so x is 0.5 and the ratio 1.0025. The
        // limits on x hold the ratio between 0.995 and 1.005.
        const double ratio = x < -1.0 ? 1.0 - kRatioSwing : 1.0 + kRatioSwing * std::min(x, 1.0);
        stream->setConsumptionRatio(ratio);
    } else if (queued >= kTarget) {
        // Starts the average at the real queue length, not at a value left from before the pause.
        // With batches of 882 frames, four make 14112 bytes and the fifth, at 17640, starts
        // playback.
        level = queued;
        stream->setConsumptionRatio(1.0);
        stream->resume();
        running = true;
    }
    tallow::debug(kAudioChannel, "[spu_audio] rendered {} frames, queued={} bytes", count, queued);
}

void SpuAudio::reportQueue() const {
    tallow::info("playcheck", "audio: reprimes={} drops={}", reprimes, drops);
}
