#pragma once
// Interleaved signed 16-bit stereo frames written to a RIFF/WAVE file as they come. The header goes out
// first with zero sizes and the owner patches the sizes in place from time to time (`syncSizes`) and at
// destruction, so an interrupted capture is still a playable file up to its last fix-up.
//
// Every write, seek, flush and close is checked. The first failure is logged once and ends the capture:
// later appends write nothing, and the sizes in the header only ever count bytes that reached the file.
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
    // PCM bytes that reached the file.
    std::uint32_t dataBytes() const { return dataBytes_; }
    // A write, seek or flush failed; the capture has stopped.
    bool failed() const { return failed_; }

    void append(const std::int16_t* frames, std::uint32_t count);
    void syncSizes();

private:
    bool putU32(std::uint32_t value);
    void fail(const char* what);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint32_t rate_ = 0;
    std::uint32_t dataBytes_ = 0;
    bool failed_ = false;
};

} // namespace psx::audio
