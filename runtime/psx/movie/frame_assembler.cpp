/*
 * Recognises video sectors by their header fields and joins their payloads into one frame's
 * bitstream. An index-0 chunk opens a frame, and later chunks with its frame number are appended
 * in arrival order, so sectors must be added in sequence. The frame is handed out once as many
 * chunks have arrived as its header counted.
 */
#include "psx/movie/frame_assembler.h"

#include <cstring>

namespace psx::movie {

namespace {

constexpr std::uint8_t kSubmodeAudio = 0x04;
constexpr std::uint16_t kVideoMark = 0x0160;
// 24 bytes of sync, sector header and subheader, then 32 bytes of video header: 24 + 32 = 56.
constexpr std::uint32_t kDataOffset = 56;

std::uint16_t u16At(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

std::optional<VideoChunk> videoChunk(const std::uint8_t* raw) {
    if ((raw[18] & kSubmodeAudio) != 0 || u16At(raw + 24) != kVideoMark) return std::nullopt;
    return VideoChunk{
        .index = u16At(raw + 28),
        .count = u16At(raw + 30),
        .frame = u32At(raw + 32),
        .width = u16At(raw + 40),
        .height = u16At(raw + 42),
    };
}

std::optional<AssembledFrame> FrameAssembler::add(const VideoChunk& chunk, const std::uint8_t* raw) {
    if (buffer_.empty()) buffer_.assign(kCapacity, 0);
    if (chunk.index == 0) {
        offset_ = 0;
        frame_ = chunk.frame;
        count_ = chunk.count;
        received_ = 0;
        width_ = chunk.width != 0 ? chunk.width : 320;
        height_ = chunk.height != 0 ? chunk.height : 240;
    }
    // With no frame open frame_ is -1, which no 32-bit unsigned number widens to, so stray chunks
    // stop here.
    if (static_cast<std::int64_t>(chunk.frame) != frame_) return std::nullopt;
    // 260 chunks fit (524160 of 524288 bytes); a later one is counted but not stored, so the frame
    // still completes, cut short.
    if (offset_ + kChunkBytes <= kCapacity) {
        std::memcpy(buffer_.data() + offset_, raw + kDataOffset, kChunkBytes);
        offset_ += kChunkBytes;
    }
    ++received_;
    if (count_ == 0 || received_ < count_) return std::nullopt;
    const AssembledFrame done{
        .bytes = buffer_.data(),
        .size = offset_,
        .frame = static_cast<std::uint32_t>(frame_),
        .width = width_,
        .height = height_,
        .chunks = count_,
    };
    offset_ = 0;
    frame_ = -1;
    count_ = 0;
    received_ = 0;
    return done;
}

} // namespace psx::movie
