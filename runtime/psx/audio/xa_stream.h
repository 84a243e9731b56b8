#pragma once
// The XA audio stream: the game's streamed CD audio (XA-ADPCM sectors: music and movie sound) on its way from
// the disc to the SPU's CD-audio input. Decoded sectors land in a ring of 65536 stereo frames at the
// sectors' own rate; the SPU takes one frame per 44.1 kHz output sample and the stream resamples linearly on
// the way out.
//
// The ring fills in one of two ways. Push: the CD-ROM controller hands over each XA audio sector its read
// passes that its mode sends to audio (XA-ADPCM on and, while its filter is on, of the filter's file and
// channel); the first pushed sector puts the stream in push mode until `reset`, and the output rate is nudged
// by the ring's fill so the drive's pace and the sound output's stay matched. Pull: after `setLoc` and
// `start` (or `play`, which plays one channel of file 1 between two LBAs), the stream reads the disc itself
// whenever the ring runs dry.
//
// Main thread only. Large (the ring is held by value): a member of the Game or on the heap, never on the
// stack.
#include <array>
#include <cstdint>

namespace psx::cd {
class CdController;
class Disc;
} // namespace psx::cd

namespace psx::audio {

class XaStream {
public:
    static constexpr std::uint32_t kRingFrames = 65536;
    // A push that finds this many frames buffered drops the oldest first, so one sector of at most 4032
    // frames still fits.
    static constexpr std::uint32_t kOverflowFill = 61504;
    // Push mode holds back output until this reserve (about 108 ms at 37800 Hz) is buffered, or for at most
    // kPrimeSilentPulls samples (about 108 ms at 44100 Hz).
    static constexpr std::uint32_t kPrimeFrames = 4096;
    static constexpr std::uint32_t kPrimeSilentPulls = 4778;
    // Disc sectors one pull-mode refill attempt reads at most; a pull that still finds the ring dry asks
    // again, so a pull scans until a sector is taken, the clip or the disc ends, a read fails or finds no
    // mode 2 sector, or a looping clip comes round without a sector of its channel.
    static constexpr int kScanPerAttempt = 64;
    static constexpr std::uint32_t kOutputRate = 44100;

    struct Frame {
        std::int16_t left = 0;
        std::int16_t right = 0;
    };

    bool active = false;
    bool pushMode = false;
    std::uint32_t cursor = 0;
    std::uint32_t clipEnd = 0; // 0: no clip (stream reading)
    std::uint32_t clipStart = 0;
    std::uint8_t clipChannel = 0;
    bool loop = false;
    std::array<Frame, kRingFrames> ring{};
    std::uint32_t writeIndex = 0;  // not wrapped; the slot is writeIndex mod kRingFrames
    double readPosition = 0.0;     // frames read, with the fraction of the next one
    std::int16_t history[2][2]{};  // per channel {second-to-last, last} decoded sample
    std::uint32_t sampleRate = 37800;
    std::uint32_t pulls = 0;
    std::uint32_t decodedSectors = 0;
    std::uint32_t overflows = 0;
    bool primed = false;
    std::uint32_t silentPulls = 0;

    // Wiring, kept across reset.
    psx::cd::Disc* disc = nullptr;
    const psx::cd::CdController* controller = nullptr;

    void reset();
    void resetBuffers();
    void resetHistory();

    // Makes this the stream the SPU's CD-audio pull serves; release forgets it if it is this one.
    void bindSamplePull();
    void releaseSamplePull();
    static XaStream* boundStream() { return bound_; }

    void setLoc(std::uint32_t lba);
    // Starts stream reading at the cursor, only when the controller's mode has XA-ADPCM on.
    void start();
    void stop();
    // The controller's mode lost XA-ADPCM.
    void stopForMode(std::uint8_t mode);
    // Plays XA channel `channel` of file 1 from `start` to `end` (inclusive), from the disc.
    void play(std::uint8_t channel, std::uint32_t start, std::uint32_t end, bool loop);
    bool isLooping() const { return active && loop; }
    bool isActive() const { return active; }

    // Takes one raw 2352-byte XA audio sector read by the drive at `lba`; answers the frames it decoded.
    int pushAudioSector(const std::uint8_t* raw, std::uint32_t lba);
    // One 44.1 kHz output sample: out[0] left, out[1] right, each in -32768..32767.
    void pullSample(std::int32_t out[2]);

    // The ring slot count of the read position, wrapping as the write index does.
    std::uint32_t readIndex() const {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(readPosition));
    }
    std::uint32_t fill() const { return writeIndex - readIndex(); }

private:
    int decodeAndStoreSector(const std::uint8_t* raw, std::uint32_t lba);
    // Reads disc sectors from the cursor until one is taken, at most kScanPerAttempt of them.
    // `emptyRestarts` counts a looping clip's restarts since a sector was last taken; at two the clip has
    // come round without one of its channel (or its end lies before its start), and the attempt stops.
    int decodeNextSector(int& emptyRestarts);

    static XaStream* bound_;
};

} // namespace psx::audio

extern "C" {
// The SPU core's CD-audio input: one sample of the bound stream, or (0, 0) when none is bound.
void CDC_GetCDAudioSample(std::int32_t out[2]);
}
