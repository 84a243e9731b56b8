#pragma once
// A CHD (version 5) writer for test images of CD discs, so that tests need no outside tool: 2448-byte
// frames (2352-byte raw sector and 96 bytes of subcode), CD track metadata, and hunks stored
// uncompressed (uncompressed map), deflated (compressed map, 'zlib' or 'cdzl' codec) or a mix of both.
// libchdr reads what it writes; nothing else does.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zentrix::test {

inline constexpr std::uint32_t kChdFrameBytes = 2448;
inline constexpr std::uint32_t kChdSectorBytes = 2352;

using CdFrame = std::array<std::uint8_t, kChdFrameBytes>;
using UserSector = std::array<std::uint8_t, 2048>;

constexpr std::uint32_t chdTag(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) << 24 | std::uint32_t(std::uint8_t(b)) << 16 |
           std::uint32_t(std::uint8_t(c)) << 8 | std::uint32_t(std::uint8_t(d));
}
inline constexpr std::uint32_t kChdTrackTag = chdTag('C', 'H', 'T', 'R');
inline constexpr std::uint32_t kChdTrack2Tag = chdTag('C', 'H', 'T', '2');

// One metadata entry; `terminate` appends the NUL that CD track texts carry in real images.
struct ChdMetadata {
    std::uint32_t tag = kChdTrack2Tag;
    std::string text;
    bool terminate = true;
};

// One CD track, turned into its metadata text.
struct ChdTrack {
    int number = 1;
    std::string type = "MODE2_RAW";
    std::string subtype = "NONE";
    std::uint32_t frames = 0;
    std::uint32_t pregap = 0;
    std::string pgtype = "MODE1";
    std::string pgsub = "NONE";
    std::uint32_t postgap = 0;

    // 'CHT2' with the pregap and postgap keys, or the older 'CHTR' without them.
    ChdMetadata metadata(bool extended = true) const;
};

enum class ChdHunks {
    uncompressed, // version-5 uncompressed map: each hunk stored at a hunk-aligned offset
    compressed,   // compressed map, every hunk deflated by the codec
    mixed,        // compressed map, even hunks deflated, odd hunks stored as they are
};

enum class ChdCodec {
    zlib, // raw deflate of the whole hunk
    cdzl, // CD frontend: sector data and subcode deflated apart
};

struct ChdImage {
    std::uint32_t hunkBytes = 8 * kChdFrameBytes;
    std::uint32_t unitBytes = kChdFrameBytes;
    ChdHunks hunks = ChdHunks::uncompressed;
    ChdCodec codec = ChdCodec::zlib;
    std::vector<ChdMetadata> metadata;
    // Whole 2448-byte frames, frame n holding LBA n; the last hunk is padded with zero bytes.
    std::vector<std::uint8_t> frames;

    void addFrame(const CdFrame& frame) { frames.insert(frames.end(), frame.begin(), frame.end()); }
    std::uint32_t frameCount() const { return static_cast<std::uint32_t>(frames.size() / kChdFrameBytes); }
};

// The image file's bytes.
std::vector<std::uint8_t> buildChd(const ChdImage& image);
// Writes the image file; a failure fails the calling test.
void writeChd(const std::filesystem::path& path, const ChdImage& image);
// Garbles the second half of the bytes before the map of a compressed image from `buildChd`, where its
// hunks lie back to back: the hunks stored in that half no longer decode, while those wholly before it
// (the first ones) and the map still do.
void garbleLaterHunks(std::vector<std::uint8_t>& image);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A mode-2 form-1 data frame at `lba`: sync, the BCD header of absolute frame lba + 150 with mode byte 2,
// the 8-byte subheader (file, channel, submode, coding, twice), the user data, and a subcode pattern
// derived from the LBA.
CdFrame mode2Frame(std::uint32_t lba, const UserSector& user, std::uint8_t submode = 0x08);
// The 8-byte subheader of a mode-2 sector, stored twice.
struct Mode2Subheader {
    std::uint8_t file = 0;
    std::uint8_t channel = 0;
    std::uint8_t submode = 0x20; // form 2
    std::uint8_t coding = 0;
};
// A mode-2 form-2 frame (XA audio, movie data): the subheader, then up to 2324 bytes of data from byte
// 24, the rest zero.
CdFrame mode2Form2Frame(std::uint32_t lba, const Mode2Subheader& subheader,
                        std::span<const std::uint8_t> data);
// A mode-1 data frame (mode byte 1): user data from byte 16.
CdFrame mode1Frame(std::uint32_t lba, const UserSector& user);
// An audio frame: 2352 bytes of samples and the subcode pattern.
CdFrame audioFrame(std::uint32_t lba, std::span<const std::uint8_t> samples);

// Frames for the user sectors of a data track, LBA 0 onward.
std::vector<std::uint8_t> dataTrackFrames(const std::vector<UserSector>& sectors);

} // namespace zentrix::test
