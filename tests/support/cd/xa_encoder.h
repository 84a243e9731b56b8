#pragma once
// A test encoder of CD-ROM XA ADPCM audio sectors: PCM in, a whole raw mode-2 form-2 frame out. Each sound
// unit takes the filter and shift that reproduce its samples best under the decoder's own arithmetic, with
// the history carried from unit to unit and from sector to sector like the decoder's.
#include "cd/chd_writer.h"

#include <cstdint>
#include <span>

namespace zentrix::test {

struct XaFormat {
    bool stereo = false;
    bool halfRate = false; // 18900 Hz instead of 37800
    bool eightBit = false;
    // The coding byte of the subheader.
    std::uint8_t coding() const {
        return static_cast<std::uint8_t>((stereo ? 0x01 : 0) | (halfRate ? 0x04 : 0) | (eightBit ? 0x10 : 0));
    }
    // PCM frames one sector holds.
    int frames() const { return (eightBit ? 2016 : 4032) / (stereo ? 2 : 1); }
};

class XaEncoder {
public:
    explicit XaEncoder(XaFormat format) : format_(format) {}
    // One sector from frames() frames of interleaved (left, right) samples (mono uses left); missing samples
    // are silence.
    CdFrame encode(std::uint32_t lba, std::span<const std::int16_t> interleaved, std::uint8_t file = 1,
                   std::uint8_t channel = 0);

private:
    XaFormat format_;
    std::int16_t history_[2][2] = {};
};

} // namespace zentrix::test
