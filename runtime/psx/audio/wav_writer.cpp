#include "psx/audio/wav_writer.h"

#include "psx/platform/blob_codec.h"
#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace psx::audio {

namespace {

constexpr std::uint32_t kWavBytesPerFrame = 4;

void fourcc(psx::platform::BlobWriter& out, const char* code) {
    for (int i = 0; i < 4; ++i)
        out.u8(static_cast<std::uint8_t>(code[i]));
}

} // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t rate) : path_(path), rate_(rate) {
    std::string why;
    file_ = psx::platform::openStreamForWriting(path, false, why);
    if (file_ == nullptr) {
        tallow::error("wav", "cannot open {}", path);
        return;
    }
    // Unbuffered, so that a failed write shows at once and the count of bytes in the file is exact.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    psx::platform::BlobWriter header;
    fourcc(header, "RIFF");
    header.u32(0);
    fourcc(header, "WAVE");
    fourcc(header, "fmt ");
    header.u32(16);
    header.u16(1);
    header.u16(2);
    header.u32(rate);
    header.u32(rate * kWavBytesPerFrame);
    header.u16(kWavBytesPerFrame);
    header.u16(16);
    fourcc(header, "data");
    header.u32(0);
    const std::vector<std::uint8_t> bytes = header.take();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("write the header of");
}

WavWriter::~WavWriter() {
    if (file_ == nullptr) return;
    syncSizes();
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        tallow::error("wav", "cannot close {}: {}; the file may be incomplete", path_, std::strerror(errno));
    }
    file_ = nullptr;
    tallow::info("wav", "{}: {} PCM bytes ({:.2f} s @ {} Hz)", path_, dataBytes_,
                 rate_ == 0 ? 0.0 : static_cast<double>(dataBytes_) / (static_cast<double>(rate_) * 4), rate_);
}

void WavWriter::fail(const char* what) {
    if (failed_) return;
    failed_ = true;
    tallow::error("wav", "cannot {} {}: {}; the capture stops at {} PCM bytes", what, path_, std::strerror(errno),
                  dataBytes_);
}

void WavWriter::append(const std::int16_t* frames, std::uint32_t count) {
    if (file_ == nullptr || failed_ || count == 0) return;
    // The header's sizes are 32 bits: a capture never grows past what they can state.
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - kHeaderBytes - dataBytes_;
    const std::uint64_t bytes = std::uint64_t{count} * kWavBytesPerFrame;
    if (bytes > room) {
        errno = EFBIG;
        fail("append to");
        return;
    }
    // The file holds little-endian samples; this host is little-endian, so the frames go out as they are.
    static_assert(std::endian::native == std::endian::little);
    const std::size_t written = std::fwrite(frames, 1, static_cast<std::size_t>(bytes), file_);
    // Whole frames only: a torn frame at the end would not be counted, so the header stays truthful.
    dataBytes_ += static_cast<std::uint32_t>(written / kWavBytesPerFrame * kWavBytesPerFrame);
    if (written != bytes) fail("write to");
}

bool WavWriter::putU32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return std::fwrite(bytes, 1, 4, file_) == 4;
}

void WavWriter::syncSizes() {
    if (file_ == nullptr) return;
    const long position = std::ftell(file_);
    if (position < 0) {
        fail("find the position in");
        return;
    }
    if (std::fseek(file_, 4, SEEK_SET) != 0 || !putU32(dataBytes_ + 36) || std::fseek(file_, 40, SEEK_SET) != 0 ||
        !putU32(dataBytes_)) {
        fail("fix up the sizes in");
        return;
    }
    if (std::fseek(file_, position, SEEK_SET) != 0 || std::fflush(file_) != 0) fail("flush");
}

} // namespace psx::audio
