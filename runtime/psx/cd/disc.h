#pragma once
// The game disc as the system sees it: one CHD image opened read-only through libchdr, with its track
// table read from the image's CD track metadata. Every disc access of the system goes through it: 2048
// user bytes of a sector, the raw 2352 bytes of a sector, or a synthesised subchannel-Q position. A disc
// may exist without an image (no media); every read that needs one then searches for an image first
// (residentHunk, the step beneath them, answers null instead).
//
// Frame n of the image holds LBA n (LBA 0 is absolute 00:02:00): 2352 bytes of raw sector followed by 96
// bytes of subchannel data, which nothing reads. The track table is not consulted when a sector is read.
//
// Threads: main thread only. The hunk reader's workers never touch the disc's fields.
#include "psx/cd/hunk_reader.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::cd {

inline constexpr std::uint32_t kFrameBytes = 2448;
inline constexpr std::uint32_t kRawSectorBytes = 2352;
inline constexpr std::uint32_t kUserSectorBytes = 2048;
// Hunks larger than this are refused: the hunk cache allocates and clears 32 of them, so a header that
// claims huge hunks would exhaust the machine's memory before the first read. CD images use 8 frames.
inline constexpr std::uint32_t kMaxHunkBytes = 1u << 20;
inline constexpr int kMaxTracks = 99;

struct DiscTrackInfo {
    std::uint8_t number = 0; // 1 to 99
    std::uint8_t reserved[3] = {0, 0, 0};
    std::int32_t start = 0;         // LBA of index 1
    std::uint32_t frames = 0;       // frames of the track proper
    std::uint32_t pregap = 0;       // pregap frames not stored in the image (150 for track 1)
    std::uint32_t storedPregap = 0; // pregap frames stored in the image ahead of the track
    std::uint32_t postgap = 0;

    friend bool operator==(const DiscTrackInfo&, const DiscTrackInfo&) = default;
};

// Where a file of the disc's ISO 9660 file system lies.
struct FileLocation {
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
};

struct FoundFile {
    FileLocation location;
    bool found = false;
};

// Which source of the default lookup named an image.
enum class DiscOrigin : std::uint8_t {
    none = 0,
    setting = 1,     // a disc variable, from the environment or ./.env
    savedChoice = 2, // the player's saved choice
    dropIn = 3,      // a *.chd file in the working directory
};

// Where the default lookup finds an image, and what named it (for messages): the disc variable that
// holds it (the title's own or "ZENTRIX_DISC", with " in ./.env" when the file held it), "the saved
// disc choice" or "the drop-in in the working directory". An empty path: nothing names an image.
struct DiscSource {
    std::string path;
    std::string origin;
    DiscOrigin kind = DiscOrigin::none;
};

// Why the last image failed to open: its path, what named it (empty for an explicit path) and the
// reason in words ("No such file or directory", "it is a directory", "it is not a CHD image", ...).
struct OpenFailure {
    std::string path;
    std::string origin;
    std::string reason;
};

class Disc {
public:
    // Named and saved by the title session before the first request; both survive closing.
    const char* titleDiscVar = nullptr; // the title's own disc environment variable, may be null
    char savedChoice[1024] = {};        // the first-run disc choice, empty for none

    Disc() = default;
    ~Disc();
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;

    // True at once when an image is open; otherwise searches the launch setting, the saved choice and a
    // drop-in image in the working directory, and opens the first one found. A source that fails to open
    // does not fall through to the next. Every request made without an image searches again and logs
    // again: the refusal, or the warning that nothing names an image.
    bool open();
    // What open() would try, without opening anything. Only its helpers may log: the ./.env reader warns
    // once about a disc line holding a NUL byte, and the file helper warns when the working directory
    // holds several images.
    DiscSource lookup() const;
    // Opens that image on a disc that has none open; a failure is logged each time.
    bool openImage(const std::filesystem::path& path);
    // Which source the last search of open() chose, whether or not its image opened (none when it found
    // nothing); none again once openImage is asked for an image on a disc without one.
    DiscOrigin origin() const { return origin_; }
    void close();
    bool isOpen() const { return image_ != nullptr; }
    // The open image's path as it was given; empty without one.
    const std::string& imagePath() const { return imagePath_; }
    // The last failed open, until an image opens.
    const std::optional<OpenFailure>& openFailure() const { return failure_; }
    // The first hunk of the open image that could not be decoded, in words; empty while every hunk read
    // so far decoded.
    const std::string& readFault() const { return readFault_; }

    bool readSector(std::uint32_t lba, std::uint8_t* out);
    bool readRaw(std::uint32_t lba, std::uint8_t* out, std::uint32_t len);
    bool subqPosition(std::uint32_t lba, std::uint8_t* out);
    const std::uint8_t* residentHunk(std::uint32_t hunk, std::uint32_t lba, const char* by);
    void readReport(const char* label) const;
    FoundFile findFile(const char* path);

    std::uint32_t framesPerHunk() const { return framesPerHunk_; }
    std::uint32_t hunkCount() const { return hunkCount_; }
    std::uint32_t hunkBytes() const { return hunkBytes_; }
    std::uint8_t trackCount() const { return trackCount_; }
    const DiscTrackInfo& track(int index) const { return tracks_[index]; }

    struct Statistics {
        std::uint64_t lookups = 0;
        std::uint64_t hits = 0;
        std::uint64_t fills = 0;
        std::uint64_t fillWaitNs = 0;
        std::uint64_t worstFillNs = 0;
    };
    const Statistics& statistics() const { return stats_; }

private:
    // The frame holding `lba`, or null (no image opens, out of range or a failed decode).
    const std::uint8_t* frame(std::uint32_t lba, const char* by, bool logRange);
    void warnNoMedia() const;
    bool openFrom(const std::filesystem::path& path, std::string origin);
    bool refuse(const std::string& path, std::string reason, const std::string& line);

    chd_file* image_ = nullptr;
    std::uint32_t framesPerHunk_ = 0;
    std::uint32_t hunkCount_ = 0;
    std::uint32_t hunkBytes_ = 0;
    std::unique_ptr<HunkReader> reader_;
    Statistics stats_;
    std::array<DiscTrackInfo, kMaxTracks> tracks_{};
    std::uint8_t trackCount_ = 0;
    std::string imagePath_;
    std::optional<OpenFailure> failure_;
    // What named the image being opened, for refuse().
    std::string opening_;
    DiscOrigin origin_ = DiscOrigin::none;
    std::string readFault_;
};

// The drop-in image: the first regular file of the working directory whose extension is ".chd" in any
// letter case, as "./NAME", found by Fs::findFirstWithExtension (which warns when there are several). A
// path that does not fit in capacity - 1 characters counts as none.
bool findDropinImage(char* out, std::uint32_t capacity);

// One track from one CD track metadata text ('CHT2' when extended, else 'CHTR'). The text ends at its
// length or at its first NUL, whichever comes first. The running LBA cursor starts at -150.
bool parseTrackMetadata(std::string_view text, bool extended, int* cursor, DiscTrackInfo* out);

inline constexpr std::uint32_t kMaxDiscFileBytes = 2u * 1024 * 1024;

// The whole file at an ISO 9660 path (1 to kMaxDiscFileBytes bytes); false with `out` emptied on any
// failure, an empty file included.
bool readDiscFile(Disc& disc, const char* path, std::vector<std::uint8_t>& out);

// BCD of a value below 100: value + (value / 10) * 6.
constexpr std::uint8_t toBcd(std::uint32_t value) {
    return static_cast<std::uint8_t>(value + (value / 10) * 6);
}

} // namespace psx::cd
