#pragma once
// Gathering one movie frame from the raw sectors of a streamed movie: each video sector carries a chunk of
// the frame's compressed bitstream with a small header (chunk index and count, frame number, picture size).
// The sectors come from the disc image, so every field is outside input: the assembler never writes past its
// buffer whatever the headers say. Main thread only.
#include <cstdint>
#include <optional>
#include <vector>

namespace psx::movie {

// The header of one video sector.
struct VideoChunk {
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads the header of a raw 2352-byte sector; none for an audio sector or a sector without the video mark.
std::optional<VideoChunk> videoChunk(const std::uint8_t* rawSector);

// A whole frame's bitstream. The bytes belong to the assembler and stay valid until its next `add`.
struct AssembledFrame {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    std::uint32_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t chunks = 0;
};

class FrameAssembler {
public:
    static constexpr std::uint32_t kCapacity = 512 * 1024;
    static constexpr std::uint32_t kChunkBytes = 2016;

    // Adds one chunk (with its raw sector); answers the frame once its last chunk has arrived. A chunk of
    // another frame than the one begun by the last index-0 chunk is dropped.
    std::optional<AssembledFrame> add(const VideoChunk& chunk, const std::uint8_t* rawSector);

private:
    std::vector<std::uint8_t> buffer_;
    std::uint32_t offset_ = 0;
    std::int64_t frame_ = -1; // none being assembled
    std::uint32_t count_ = 0;
    std::uint32_t received_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

} // namespace psx::movie
