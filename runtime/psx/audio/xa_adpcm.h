#pragma once
// CD-ROM XA ADPCM: one real-time audio sector (form 2) into 16-bit stereo frames at the sector's own rate.
#include <cstdint>

namespace psx::audio {

struct XaSectorFormat {
    int sampleRate = 0; // 37800 or 18900
    int frames = 0;     // 4032, 2016 or 1008
};

// The most frames one sector decodes to (4-bit mono).
inline constexpr int kXaMaxFrames = 4032;

// Decodes the raw 2352-byte sector into out[0 .. 2 × frames) (left, right; mono fills both) and updates the
// caller's filter history: history[channel] = {second-to-last, last} decoded sample.
XaSectorFormat decodeXaSector(const std::uint8_t* sector, std::int16_t* out, std::int16_t history[2][2]);
// The rate and frame count the coding byte (raw byte 19) names, without decoding.
XaSectorFormat xaSectorFormat(const std::uint8_t* sector);

} // namespace psx::audio
