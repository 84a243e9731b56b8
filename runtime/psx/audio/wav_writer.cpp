#include "psx/audio/wav_writer.h"

#include "psx/platform/blob_codec.h"
#include "psx/platform/scratch_path.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <cerrno>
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

// A u32 at the file's position, low byte first.
void putU32(std::FILE* file, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

} // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t rate) : path_(path), rate_(rate) {
    // Opened as "wb" is, except that beneath scratch/ no link on the way is followed, no ".." part is taken
    // and only a regular file is opened: the path may come from the debug console. A path the rule refuses
    // says so in the rule's own words.
    std::string why;
    file_ = psx::platform::openStreamForWriting(path, false, why);
    if (file_ == nullptr) {
        if (errno == 0)
            tallow::error("wav", "{}", why);
        else
            tallow::error("wav", "cannot open {}", path);
        return;
    }
    // Unbuffered, so each append's frames reach the file as they come and a fix-up's seek has nothing to
    // flush. Buffered, a fix-up that found frames in the buffer that no longer fit (a full disc, a file-size
    // limit) would fail at its seek, which flushes them: the stream drops them, the seek fails, and the
    // header keeps the sizes of the last fix-up that went through.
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
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
}

WavWriter::~WavWriter() {
    if (file_ == nullptr) return;
    syncSizes();
    std::fclose(file_);
    file_ = nullptr;
    tallow::info("wav", "{}: {} PCM bytes ({:.2f} s @ {} Hz)", path_, dataBytes_,
                 static_cast<double>(dataBytes_) / (static_cast<double>(rate_) * kWavBytesPerFrame), rate_);
}

void WavWriter::append(const std::int16_t* frames, std::uint32_t count) {
    if (file_ == nullptr) return;
    // The header's sizes are 32 bits. Frames past the most they can state are not taken, so the sizes never
    // wrap round to claim less than the file holds (the XA dump's length is bounded only by the disc).
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - kHeaderBytes - dataBytes_;
    count = std::min(count, room / kWavBytesPerFrame);
    // The file holds little-endian samples; this host is little-endian, so the frames go out as they are.
    static_assert(std::endian::native == std::endian::little);
    std::fwrite(frames, kWavBytesPerFrame, count, file_);
    dataBytes_ += count * kWavBytesPerFrame;
}

void WavWriter::syncSizes() {
    if (file_ == nullptr) return;
    const long position = std::ftell(file_);
    std::fseek(file_, 4, SEEK_SET);
    putU32(file_, dataBytes_ + 36);
    std::fseek(file_, 40, SEEK_SET);
    putU32(file_, dataBytes_);
    std::fseek(file_, position, SEEK_SET);
    std::fflush(file_);
}

} // namespace psx::audio
