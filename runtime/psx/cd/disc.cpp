/*
 * Turns a CHD file into sector reads, subchannel-Q positions and a track table. Opening is lazy: a
 * read on a disc without an image runs the source lookup, checks the file, opens it, parses the
 * track metadata and starts the hunk reader, in that order. Sector reads then go through frame(),
 * which maps an LBA to a hunk and an offset, and residentHunk(), which asks the reader and keeps
 * the timing counters. A failure at any stage of opening goes through refuse(), which records the
 * reason and returns the object to its closed state.
 */
#include "psx/cd/disc.h"

#include "psx/config/config.h"
#include "psx/config/number_text.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"

#include <chd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

namespace psx::cd {
namespace {

constexpr std::string_view kChannel = "disc";
tallow::Channel kHunkChannel{"dischunk"};

// The clamp keeps a negative difference from becoming a huge unsigned value in the cast.
std::uint64_t elapsedNs(std::chrono::steady_clock::time_point since) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of the token that must start with `key`, or nothing when the token is missing, does not
// start with `key`, or has an empty value.
std::optional<std::string_view> keyed(std::string_view& rest, std::string_view key) {
    std::size_t at = 0;
    while (at < rest.size() && isBlank(rest[at]))
        ++at;
    std::size_t end = at;
    while (end < rest.size() && !isBlank(rest[end]))
        ++end;
    const std::string_view token = rest.substr(at, end - at);
    // The token is consumed even when it does not match, so a failed key cannot be looked for
    // again in the same text.
    rest.remove_prefix(end);
    if (token.size() <= key.size() || token.substr(0, key.size()) != key) return std::nullopt;
    return token.substr(key.size());
}

// Why `path` cannot be a CHD image, told before libchdr looks at it; empty when it may be one.
std::string notAnImage(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "it is a directory";
    // Checked before open(), because opening a FIFO for reading would block until a writer
    // appears.
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char magic[8] = {};
    const ssize_t got = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // A file shorter than 8 bytes or a failed read ends here too, since the count must match
    // before the bytes are compared.
    if (got != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, "MComprHD", sizeof magic) != 0)
        return "it is not a CHD image";
    return {};
}

// A file that starts like a CHD image and still does not open.
std::string chdOpenReason(chd_error error) {
    const char* said = chd_error_string(error);
    switch (error) {
    case CHDERR_UNSUPPORTED_VERSION:
        return "its CHD version is not supported";
    case CHDERR_REQUIRES_PARENT:
        return "it is a CHD image that needs a parent image, which is not supported";
    case CHDERR_OUT_OF_MEMORY:
        return said;
    default:
        return tallow::format("the CHD image is truncated or damaged ({})", said);
    }
}

} // namespace

bool parseTrackMetadata(std::string_view text, bool extended, int* cursor, DiscTrackInfo* out) {
    if (cursor == nullptr || out == nullptr) return false;
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

    std::string_view rest = text;
    // Each key is looked for only after the one before it matched, so the order of the tokens is
    // fixed and a present FRAMES proves that the other three are present.
    const auto track = keyed(rest, "TRACK:");
    const auto type = track ? keyed(rest, "TYPE:") : std::nullopt;
    const auto subtype = type ? keyed(rest, "SUBTYPE:") : std::nullopt;
    const auto frames = subtype ? keyed(rest, "FRAMES:") : std::nullopt;
    if (!frames) return false;
    std::optional<std::string_view> pregap, pgtype, pgsub, postgap;
    if (extended) {
        pregap = keyed(rest, "PREGAP:");
        pgtype = pregap ? keyed(rest, "PGTYPE:") : std::nullopt;
        pgsub = pgtype ? keyed(rest, "PGSUB:") : std::nullopt;
        postgap = pgsub ? keyed(rest, "POSTGAP:") : std::nullopt;
        if (!postgap) return false;
    }

    const auto number = config::parseInt(*track);
    const auto frameCount = config::parseInt(*frames);
    // The shorter format carries no gap fields, so both gaps count as zero there.
    std::optional<std::int32_t> pregapFrames = 0, postgapFrames = 0;
    if (extended) {
        pregapFrames = config::parseInt(*pregap);
        postgapFrames = config::parseInt(*postgap);
    }
    if (!number || !frameCount || !pregapFrames || !postgapFrames) return false;
    if (*number < 1 || *number > kMaxTracks || *frameCount <= 0 || *pregapFrames < 0 || *postgapFrames < 0)
        return false;
    if ((*type != "AUDIO" && *type != "MODE2_RAW") || *subtype != "NONE") return false;

    std::uint32_t unstored = static_cast<std::uint32_t>(*pregapFrames);
    std::uint32_t stored = 0;
    // A PGTYPE starting with 'V' marks a pregap whose frames are already included in FRAMES. It
    // moves from the unstored to the stored count, and the check against FRAMES keeps the later
    // subtraction from wrapping.
    if (extended && !pgtype->empty() && (*pgtype)[0] == 'V') {
        if (unstored > static_cast<std::uint32_t>(*frameCount)) return false;
        stored = unstored;
        unstored = 0;
    }
    // Track 1 gets 150 unstored frames whatever its metadata says; with the cursor starting at
    // -150 this puts its index 1 at LBA 0 when no pregap is stored.
    const std::uint32_t pregapOut = *number == 1 ? 150u : unstored;
    // Example: the cursor is at 1000 and track 2 has FRAMES 500 with a stored pregap of 150. Then
    // start is 1150, the track proper has 500 - 150 = 350 frames, and the cursor moves to 1500.
    const std::int64_t start = std::int64_t{*cursor} + pregapOut + stored;
    const std::int64_t next = start + *postgapFrames + (std::int64_t{*frameCount} - stored);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    // The sums are made in 64 bits so that this test sees an overflow instead of causing one. The
    // cursor and the result are written only past this point, so a refused text leaves both
    // untouched.
    if (start < lo || start > hi || next < lo || next > hi) return false;

    *cursor = static_cast<int>(next);
    *out = DiscTrackInfo{};
    out->number = static_cast<std::uint8_t>(*number);
    out->start = static_cast<std::int32_t>(start);
    out->frames = static_cast<std::uint32_t>(*frameCount) - stored;
    out->pregap = pregapOut;
    out->storedPregap = stored;
    out->postgap = static_cast<std::uint32_t>(*postgapFrames);
    return true;
}

bool findDropinImage(char* out, std::uint32_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    // From here on a failure leaves an empty string in the buffer.
    out[0] = '\0';
    const std::string found = Fs::findFirstWithExtension(".", ".chd");
    if (found.empty() || found.size() > capacity - 1) return false;
    std::memcpy(out, found.c_str(), found.size() + 1);
    return true;
}

Disc::~Disc() {
    close();
}

void Disc::close() {
    // The reader was built on the image handle, so it must be gone before chd_close frees that
    // handle. The last failure, the origin and the statistics are deliberately not reset here.
    reader_.reset();
    imagePath_.clear();
    readFault_.clear();
    if (image_ != nullptr) chd_close(image_);
    image_ = nullptr;
    framesPerHunk_ = 0;
    hunkCount_ = 0;
    hunkBytes_ = 0;
    tracks_ = {};
    trackCount_ = 0;
}

void Disc::warnNoMedia() const {
    tallow::warn(
        kChannel,
        "no disc image: tried {}, ZENTRIX_DISC (env and ./.env), the first-run choice and a *.chd drop-in "
        "in the working directory. The CD model will run with NO MEDIA.",
        titleDiscVar != nullptr ? titleDiscVar : "<no TitleIdentity::discEnvVar>");
}

DiscSource Disc::lookup() const {
    DiscSource source;
    // The sources are tried in order of precedence, and each later one only while the path is
    // still empty.
    source.path = config::launch_setting({titleDiscVar, "ZENTRIX_DISC"}, &source.origin);
    if (!source.path.empty()) source.kind = DiscOrigin::setting;
    if (source.path.empty() && savedChoice[0] != '\0') {
        // The bounded length keeps a choice that fills the whole array without a NUL from being
        // read past its end.
        source.path.assign(savedChoice, strnlen(savedChoice, sizeof savedChoice));
        source.origin = "the saved disc choice";
        source.kind = DiscOrigin::savedChoice;
    }
    if (source.path.empty()) {
        char dropin[512];
        if (findDropinImage(dropin, sizeof dropin)) {
            source.path = dropin;
            source.origin = "the drop-in in the working directory";
            source.kind = DiscOrigin::dropIn;
        }
    }
    if (source.path.empty()) source.origin.clear();
    return source;
}

bool Disc::open() {
    if (image_ != nullptr) return true;
    DiscSource source = lookup();
    // Recorded before the attempt, so origin() names the chosen source even when its image is
    // refused.
    origin_ = source.kind;
    if (!source.path.empty()) return openFrom(source.path, std::move(source.origin));
    warnNoMedia();
    return false;
}

bool Disc::openImage(const std::filesystem::path& path) {
    // With an image already open the request fails in openFrom, and the origin of that open image
    // must stay.
    if (image_ == nullptr) origin_ = DiscOrigin::none;
    return openFrom(path, {});
}

bool Disc::refuse(const std::string& path, std::string reason, const std::string& line) {
    tallow::log(tallow::Level::error, kChannel, line);
    // Stored before close(), which leaves failure_ alone but wipes whatever a half-finished open
    // had set.
    failure_ = OpenFailure{path, opening_, std::move(reason)};
    close();
    return false;
}

bool Disc::openFrom(const std::filesystem::path& path, std::string origin) {
    if (image_ != nullptr) return false;
    opening_ = std::move(origin);
    const auto began = std::chrono::steady_clock::now();
    const std::string shown = path.string();
    // The line names the path alone; the reason is kept for the caller that tells the player.
    const std::string failed = tallow::format("failed to open CHD: {}", shown);
    if (std::string reason = notAnImage(shown); !reason.empty())
        return refuse(shown, std::move(reason), failed);
    chd_file* handle = nullptr;
    const chd_error opened = chd_open(shown.c_str(), CHD_OPEN_READ, nullptr, &handle);
    if (opened != CHDERR_NONE || handle == nullptr) return refuse(shown, chdOpenReason(opened), failed);
    // Owned by the object from here on, so each later refusal releases the handle through close().
    image_ = handle;
    imagePath_ = shown;
    readFault_.clear();

    const chd_header* header = chd_get_header(image_);
    // A hunk smaller than one frame would make framesPerHunk_ zero, and frame() divides by it.
    if (header == nullptr || header->hunkbytes < kFrameBytes)
        return refuse(shown, "its hunks are too small for CD frames",
                      tallow::format("invalid CHD hunk geometry: {}", shown));
    if (header->hunkbytes > kMaxHunkBytes)
        return refuse(shown, tallow::format("its hunks of {} bytes exceed the limit of {} bytes",
                                            header->hunkbytes, kMaxHunkBytes),
                      tallow::format("invalid CHD hunk geometry: {}", shown));
    hunkBytes_ = header->hunkbytes;
    hunkCount_ = header->totalhunks;
    // For example, hunks of 19584 bytes hold 19584 / 2448 = 8 frames.
    framesPerHunk_ = hunkBytes_ / kFrameBytes;

    tracks_ = {};
    trackCount_ = 0;
    int cursor = -150;
    // Each index is tried with the extended tag first, then with the older one; the first index
    // that has neither ends the table, as does a full one.
    for (std::uint32_t index = 0; trackCount_ < kMaxTracks; ++index) {
        char text[256];
        std::uint32_t length = 0;
        bool extended = true;
        if (chd_get_metadata(image_, CDROM_TRACK_METADATA2_TAG, index, text, sizeof text, &length, nullptr,
                             nullptr) != CHDERR_NONE) {
            extended = false;
            length = 0;
            if (chd_get_metadata(image_, CDROM_TRACK_METADATA_TAG, index, text, sizeof text, &length, nullptr,
                                 nullptr) != CHDERR_NONE)
                break;
        }
        // libchdr reports the entry's whole length even when it copied only what fits the buffer.
        std::string_view view(text, std::min<std::size_t>(length, sizeof text));
        // The parser cuts at the NUL as well; doing it here keeps the padding out of the refusal
        // line, which prints the text.
        if (const std::size_t nul = view.find('\0'); nul != std::string_view::npos)
            view = view.substr(0, nul);
        DiscTrackInfo track;
        if (!parseTrackMetadata(view, extended, &cursor, &track))
            return refuse(shown, "its CD track metadata is invalid or unsupported",
                          tallow::format("invalid or unsupported CHD track metadata {}: {}", index, view));
        tracks_[trackCount_++] = track;
    }
    if (trackCount_ == 0)
        return refuse(shown, "it is not a CD image (no CD track metadata)",
                      "CHD contains no CD track metadata");

    try {
        // An exception from the reader's constructor becomes an ordinary refusal, so callers of
        // open() see false.
        reader_ = std::make_unique<HunkReader>(image_, shown);
    } catch (const std::exception& e) {
        return refuse(shown, tallow::format("cannot start the hunk cache: {}", e.what()),
                      tallow::format("cannot start the hunk cache for {}: {}", shown, e.what()));
    }
    failure_.reset();
    tallow::info(kChannel, "opened {} ({} hunks, {} frames/hunk) in {} us", shown, hunkCount_, framesPerHunk_,
                 elapsedNs(began) / 1000);
    return true;
}

// The hunk number is not checked against hunkCount_ here; frame() does that before calling. A hunk
// that fails to decode comes back null and still counts as a fill.
const std::uint8_t* Disc::residentHunk(std::uint32_t hunk, std::uint32_t lba, const char* by) {
    if (!reader_) return nullptr;
    ++stats_.lookups;
    const auto began = std::chrono::steady_clock::now();
    const auto [data, hit] = reader_->hunk(hunk);
    if (hit) {
        ++stats_.hits;
        return data;
    }
    const std::uint64_t elapsed = elapsedNs(began);
    ++stats_.fills;
    stats_.fillWaitNs += elapsed;
    stats_.worstFillNs = std::max(stats_.worstFillNs, elapsed);
    tallow::debug(kHunkChannel, "fill hunk={} lba={} by={} us={} lookups={} fills={}", hunk, lba,
                  by != nullptr ? by : "", elapsed / 1000, stats_.lookups, stats_.fills);
    return data;
}

const std::uint8_t* Disc::frame(std::uint32_t lba, const char* by, bool logRange) {
    if (image_ == nullptr && !open()) return nullptr;
    // With 8 frames per hunk, LBA 100 lies in hunk 12 as frame 4, which starts 4 * 2448 = 9792
    // bytes into the hunk.
    const std::uint32_t hunk = lba / framesPerHunk_;
    if (hunk >= hunkCount_) {
        if (logRange) tallow::info(kChannel, "LBA {} out of range", lba);
        return nullptr;
    }
    const std::uint8_t* data = residentHunk(hunk, lba, by);
    if (data == nullptr) {
        // Kept for the caller that tells the player why the disc cannot be used.
        if (readFault_.empty())
            readFault_ =
                tallow::format("hunk {} (LBA {}) of {} does not decode ({}): the image is damaged", hunk, lba,
                               imagePath_, chd_error_string(static_cast<chd_error>(reader_->lastError())));
        return nullptr;
    }
    return data + static_cast<std::size_t>(lba % framesPerHunk_) * kFrameBytes;
}

bool Disc::readSector(std::uint32_t lba, std::uint8_t* out) {
    if (out == nullptr) return false;
    const std::uint8_t* raw = frame(lba, "sector", true);
    if (raw == nullptr) return false;
    // Byte 15 is the sector's mode, after 12 sync and 3 address bytes. Mode 2 has an 8-byte
    // subheader before the user data, hence 24 instead of 16.
    std::memcpy(out, raw + (raw[15] == 2 ? 24 : 16), kUserSectorBytes);
    return true;
}

bool Disc::readRaw(std::uint32_t lba, std::uint8_t* out, std::uint32_t len) {
    // A null buffer is accepted with length zero, which only asks whether the frame can be read.
    if (out == nullptr && len != 0) return false;
    const std::uint8_t* raw = frame(lba, "raw", false);
    if (raw == nullptr) return false;
    // A length above 2352 is cut to that, and the rest of the caller's buffer stays as it was.
    if (len != 0) std::memcpy(out, raw, std::min(len, kRawSectorBytes));
    return true;
}

bool Disc::subqPosition(std::uint32_t lba, std::uint8_t* out) {
    if (out == nullptr) return false;
    if (trackCount_ == 0 && !open()) return false;
    // Track 1's entry is the fallback for an LBA that lies in no track's range, such as one past
    // the last track.
    const DiscTrackInfo* track = &tracks_[0];
    const std::int64_t at = lba;
    for (int i = 0; i < trackCount_; ++i) {
        const DiscTrackInfo& t = tracks_[i];
        // A track's range takes in its pregap of either kind and its postgap, with the end
        // excluded.
        const std::int64_t begin = std::int64_t{t.start} - t.pregap - t.storedPregap;
        const std::int64_t end = std::int64_t{t.start} + t.frames + t.postgap;
        if (begin <= at && at < end) {
            track = &t;
            break;
        }
    }
    const std::int64_t start = track->start;
    // Inside a pregap the relative time counts down to index 1. With start 1150, LBA 1000 gives
    // 150 frames, written as 00:02:00 with index 0.
    const std::uint64_t rel = static_cast<std::uint64_t>(at >= start ? at - start : start - at);
    // Absolute time runs 150 frames ahead of the LBA, and 64 bits keep the sum from wrapping. LBA
    // 1000 gives 1150 frames, which is 00:15:25 and is stored as BCD 0x00, 0x15, 0x25.
    const std::uint64_t abs = std::uint64_t{lba} + 150;
    auto bcd = [](std::uint64_t value) { return toBcd(static_cast<std::uint32_t>(value)); };
    out[0] = toBcd(track->number);
    out[1] = at >= start ? 1 : 0;
    out[2] = bcd(rel / 4500);
    out[3] = bcd(rel / 75 % 60);
    out[4] = bcd(rel % 75);
    out[5] = bcd(abs / 4500);
    out[6] = bcd(abs / 75 % 60);
    out[7] = bcd(abs % 75);
    return true;
}

void Disc::readReport(const char* label) const {
    const double miss =
        stats_.lookups != 0 ? 100.0 * static_cast<double>(stats_.fills) / stats_.lookups : 0.0;
    tallow::info(
        kChannel,
        "{}: {} hunk lookup(s), {} hit(s), {} fill(s) ({:.1f}% miss), {:.1f} ms waiting on fills, worst "
        "fill {:.1f} ms",
        label != nullptr ? label : "", stats_.lookups, stats_.hits, stats_.fills, miss,
        static_cast<double>(stats_.fillWaitNs) / 1e6, static_cast<double>(stats_.worstFillNs) / 1e6);
}

} // namespace psx::cd
