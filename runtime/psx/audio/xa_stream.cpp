/*
 * Moves XA audio from disc sectors to the SPU one output sample at a time, through a ring of
 * decoded frames. Sectors enter by pushAudioSector from the drive, or by decodeNextSector when
 * pullSample finds the ring nearly dry; both end in decodeAndStoreSector. writeIndex and
 * readPosition run on without wrapping to the ring's size, and their difference is the fill that
 * decides refilling, priming, speed and overflow. start and play empty the buffers before reading
 * begins, and pullSample gives silence while active is false.
 */
#include "psx/audio/xa_stream.h"

#include "psx/audio/xa_adpcm.h"
#include "psx/cd/cd_controller.h"
#include "psx/cd/disc.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace psx::audio {

namespace {

constexpr std::uint32_t kRawBytes = 2352;
constexpr std::uint8_t kSubmodeAudio = 0x04;
constexpr std::uint8_t kSubmodeEof = 0x80;
constexpr std::uint8_t kModeXaAdpcm = 0x40;

// How far the fill moves the output step from an empty ring to a full one: a ring all but empty plays
// about 0.99625 of the nominal step, a full one 1.05625 of it.
constexpr double kFillNudge = 0.06;

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, and clamps before the cast.
std::int32_t roundToSample(double v) {
    v += v >= 0.0 ? 0.5 : -0.5;
    v = std::clamp(v, -32768.0, 32767.0);
    return static_cast<std::int32_t>(v);
}

} // namespace

XaStream* XaStream::bound_ = nullptr;

void XaStream::reset() {
    active = false;
    pushMode = false;
    cursor = 0;
    clipEnd = 0;
    clipStart = 0;
    clipChannel = 0;
    loop = false;
    ring.fill(Frame{});
    overflows = 0;
    resetBuffers();
    sampleRate = 37800;
}

// Equal positions make the fill 0, so old frames left in the ring are not played. The mode, clip
// and overflow count are kept; reset clears those.
void XaStream::resetBuffers() {
    writeIndex = 0;
    readPosition = 0.0;
    resetHistory();
    pulls = 0;
    decodedSectors = 0;
    primed = false;
    silentPulls = 0;
}

void XaStream::resetHistory() {
    history[0][0] = history[0][1] = 0;
    history[1][0] = history[1][1] = 0;
}

void XaStream::bindSamplePull() {
    bound_ = this;
}

void XaStream::releaseSamplePull() {
    // A stream released after another was bound must not unhook the newer one.
    if (bound_ == this) bound_ = nullptr;
}

void XaStream::setLoc(std::uint32_t lba) {
    cursor = lba;
    tallow::debug("xa", "setloc LBA {}", lba);
}

void XaStream::start() {
    // With no controller wired the mode counts as 0, so the start is refused.
    const std::uint8_t mode = controller != nullptr ? controller->mode : 0;
    if ((mode & kModeXaAdpcm) == 0) {
        tallow::debug("xa", "ReadS without STRSND (mode={:02X}) is a data read", mode);
        return;
    }
    resetBuffers();
    // A clip end of 0 is what makes decodeNextSector follow the controller's routing instead of a
    // clip left over from play.
    clipEnd = 0;
    loop = false;
    active = true;
    tallow::debug("xa", "start @ LBA {} (mode={:02X})", cursor, mode);
}

void XaStream::stop() {
    if (active)
        tallow::debug("xa", "stop @ LBA {}: {} pull(s) from the SPU, {} audio sector(s) decoded", cursor, pulls,
                      decodedSectors);
    active = false;
}

void XaStream::stopForMode(std::uint8_t mode) {
    if (!active) return;
    active = false;
    tallow::debug("xa", "stop (STRSND cleared, mode={:02X})", mode);
}

// Clears the decoder history along with the ring, since the new clip's first sector does not
// continue the old one. An end of 0 would be taken as no clip.
void XaStream::play(std::uint8_t channel, std::uint32_t start, std::uint32_t end, bool loopClip) {
    cursor = clipStart = start;
    clipEnd = end;
    clipChannel = channel;
    loop = loopClip;
    resetBuffers();
    active = true;
    tallow::debug("xa", "play clip chan={} [{}..{}] loop={}", channel, start, end, loopClip);
}

int XaStream::decodeAndStoreSector(const std::uint8_t* raw, std::uint32_t lba) {
    std::array<std::int16_t, 2 * kXaMaxFrames> frames;
    const XaSectorFormat format = decodeXaSector(raw, frames.data(), history);
    const int n = format.frames;
    sampleRate = static_cast<std::uint32_t>(format.sampleRate);
    for (int k = 0; k < n; ++k) {
        // The ring size is a power of two, so slots stay consecutive even when the 32-bit index
        // wraps to 0.
        Frame& slot = ring[(writeIndex + static_cast<std::uint32_t>(k)) % kRingFrames];
        slot.left = frames[static_cast<std::size_t>(2 * k)];
        slot.right = frames[static_cast<std::size_t>(2 * k + 1)];
    }
    writeIndex += static_cast<std::uint32_t>(n);
    decodedSectors += 1;
    active = true;
    tallow::debug("xasec", "LBA {} file={} chan={} submode={:02X} n={} freq={} (wr={} rd={})", lba, raw[16],
                  raw[17], raw[18], n, sampleRate, writeIndex, readIndex());
    return n;
}

int XaStream::pushAudioSector(const std::uint8_t* raw, std::uint32_t lba) {
    pushMode = true;
    const std::uint32_t buffered = fill();
    if (buffered >= kOverflowFill) {
        // Skipping the reader ahead leaves 61504 frames, and 61504 + 4032 = 65536, so the largest
        // sector just fits without overwriting unread frames.
        readPosition = static_cast<double>(writeIndex - kOverflowFill);
        overflows += 1;
        // Warns on the 1st, 2nd, 4th, 8th overflow and so on, so a long stall does not fill the
        // log.
        if (std::has_single_bit(overflows))
            tallow::warn("xa",
                         "ring overflow (wr={} rd={}): dropped {} oldest frames for audio sector LBA {} ({} "
                         "consecutive); the SPU is not draining CD audio",
                         writeIndex, writeIndex - kOverflowFill, buffered - kOverflowFill, lba, overflows);
    }
    return decodeAndStoreSector(raw, lba);
}

int XaStream::decodeNextSector(int& emptyRestarts) {
    std::array<std::uint8_t, kRawBytes> raw;
    int read = 0;
    while (read < kScanPerAttempt) {
        // The end is inclusive: the sector at clipEnd is still read, and the clip is over once the
        // cursor is past it.
        if (clipEnd != 0 && cursor > clipEnd) {
            if (!loop) {
                tallow::debug("xa", "clip done @ LBA {} (end {})", cursor, clipEnd);
                active = false;
                return 0;
            }
            tallow::debug("xa", "loop chan={} back to {} (passed end {})", clipChannel, clipStart, clipEnd);
            cursor = clipStart;
            resetHistory();
            // One restart is normal for a loop. A second with no sector taken between means a
            // whole pass gave nothing, and the scan has to stop.
            if (++emptyRestarts >= 2) return 0;
            continue;
        }
        ++read;
        if (disc == nullptr || !disc->readRaw(cursor, raw.data(), kRawBytes) || raw[15] != 2) {
            active = false;
            return 0;
        }
        const std::uint8_t file = raw[16];
        const std::uint8_t channel = raw[17];
        const std::uint8_t submode = raw[18];
        // Moved on before the sector is judged, so a skipped one is not read again; later uses of
        // this sector's address take cursor - 1.
        cursor += 1;
        // A clip chooses its own sectors. Otherwise the controller must route the sector here, and
        // with no controller none is taken.
        const bool taken = clipEnd != 0
                               ? (submode & kSubmodeAudio) != 0 && file == 1 && channel == clipChannel
                               : controller != nullptr && controller->sectorRoute(raw.data()) == 1;
        if (!taken) {
            if ((submode & kSubmodeEof) != 0)
                tallow::debug("xa", "skipping non-matching EOF @ LBA {} (file={} chan={})", cursor - 1, file,
                              channel);
            continue;
        }
        emptyRestarts = 0;
        const int n = decodeAndStoreSector(raw.data(), cursor - 1);
        if (clipEnd == 0 && (submode & kSubmodeEof) != 0) {
            tallow::debug("xa", "EOF @ LBA {}", cursor - 1);
            active = false;
        }
        return n;
    }
    return 0;
}

void XaStream::pullSample(std::int32_t out[2]) {
    out[0] = out[1] = 0;
    if (!active) return;
    pulls += 1;
    if (!pushMode) {
        // A looping clip with no sector of its channel would be scanned round and round for ever: that pull
        // answers from what is buffered and the next one looks again.
        int emptyRestarts = 0;
        while (active && fill() <= 1 && emptyRestarts < 2) decodeNextSector(emptyRestarts);
        if (emptyRestarts >= 2)
            tallow::debug("xa", "clip chan={} [{}..{}] took no sector in a whole pass", clipChannel, clipStart,
                          clipEnd);
    }
    const std::uint32_t buffered = fill();
    // An empty ring re-arms priming, so push mode builds up its reserve again before sound
    // resumes.
    if (buffered == 0) {
        primed = false;
        silentPulls = 0;
        return;
    }
    // Input frames per output sample: 37800 / 44100 is about 0.857, and 18900 gives about 0.429.
    double step = static_cast<double>(sampleRate) / kOutputRate;
    if (pushMode) {
        if (!primed) {
            // Silence lasts until the reserve is reached or the wait runs out, so a short sound
            // that never fills the reserve is still played.
            if (buffered < kPrimeFrames && silentPulls < kPrimeSilentPulls) {
                silentPulls += 1;
                return;
            }
            primed = true;
        }
        // Scaled before the division by the output rate: the read position sums every step, so the
        // rounding of each is part of what is heard.
        const double deviation = (static_cast<double>(buffered) - kPrimeFrames) / kRingFrames;
        // At 4096 buffered frames the step is nominal. At 20480 the deviation is 16384 / 65536 =
        // 0.25, so reading runs 1.5% faster and draws the fill back down.
        step = (1.0 + deviation * kFillNudge) * sampleRate / kOutputRate;
    }
    const std::uint32_t i = readIndex() % kRingFrames;
    const double f = readPosition - std::trunc(readPosition);
    // With one frame left there is no next one to blend towards, so it is blended with itself.
    // Otherwise a position of 10.25 takes three quarters of slot 10 and one quarter of slot 11.
    const std::uint32_t j = buffered >= 2 ? (i + 1) % kRingFrames : i;
    out[0] = roundToSample((1.0 - f) * ring[i].left + f * ring[j].left);
    out[1] = roundToSample((1.0 - f) * ring[i].right + f * ring[j].right);
    readPosition += step;
}

} // namespace psx::audio

extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]) {
    psx::audio::XaStream* stream = psx::audio::XaStream::boundStream();
    if (stream == nullptr) {
        out[0] = out[1] = 0;
        return;
    }
    stream->pullSample(out);
}
