#pragma once
// Interleaved signed 16-bit stereo frames written to a RIFF/WAVE file as they come. The header goes out
// first with zero sizes and the owner patches the sizes in place from time to time (`syncSizes`) and at
// destruction, so an interrupted capture is still a playable file up to its last fix-up.
//
// Only the open is checked and logged. The byte count is what was handed in (less any frames past what the
// header's 32-bit sizes can state, which are not taken), so after a short write the header claims more data
// than the file holds. Main thread only.
#include <cstdint>
#include <cstdio>
#include <string>

namespace psx::audio {

class WavWriter {
public:
    static constexpr std::uint32_t kHeaderBytes = 44;

    WavWriter(const std::string& path, std::uint32_t rate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // PCM bytes appended so far.
    std::uint32_t dataBytes() const { return dataBytes_; }

    void append(const std::int16_t* frames, std::uint32_t count);
    void syncSizes();

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint32_t rate_ = 0;
    std::uint32_t dataBytes_ = 0;
};

} // namespace psx::audio
