// The disc image: finding and opening it, hunk geometry, the track table from CD track metadata, sector
// reads, the subchannel-Q position and the cache statistics.
#include "psx/cd/disc.h"

#include "disc_fixture.h"
#include "log_capture.h"
#include "psx/platform/fs_util.h"
#include "tallow/config.h"
#include "thread_start_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zentrix::test;
using psx::cd::Disc;
using psx::cd::DiscTrackInfo;

// Joins the error lines of every channel, since the match is on the level alone. The result is
// empty when nothing failed, so callers either stream it as failure text or compare it with "".
std::string errorsOf(const LogCapture& log) {
    std::string out;
    for (const auto& line : log.snapshot())
        if (line.find(":error]") != std::string::npos) out += line + "\n";
    return out;
}

// The lines of one channel and level ("[disc:error] ", "[disc:warn] ", "[fs:warn] "), each as the whole
// text after that tag, so that a test sees what follows the text it expects too.
std::vector<std::string> messages(const LogCapture& log, std::string_view tag) {
    // A line yields at most one entry, cut after the first place the tag occurs. The tags end in a
    // space, so "[disc:error] failed to open CHD: x" with the tag "[disc:error] " gives "failed to
    // open CHD: x". Log order is kept, which lets callers compare the whole vector.
    std::vector<std::string> out;
    for (const auto& line : log.snapshot())
        if (const std::size_t at = line.find(tag); at != std::string::npos)
            out.push_back(line.substr(at + tag.size()));
    return out;
}

// Compares whole strings, so a line that merely begins with the expected text is not counted.
std::size_t occurrences(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---- Hunk geometry --------------------------------------------------------------------------------

struct Geometry {
    // Size of one hunk in the image built for the case. The built image holds exactly two of them.
    std::uint32_t hunkBytes;
    std::uint32_t framesPerHunk; // 0: refused
    const char* reason;          // what the refusal tells the player; the log line names the path alone
};

class DiscGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(DiscGeometry, HunkSizeGivesFramesPerHunkOrARefusal) {
    const Geometry& g = GetParam();
    TempDir dir;
    // Starts with no frames at all; the frame bytes, the unit size and the metadata are then set
    // by hand to suit the hunk size under test.
    ChdImage image = patternImage(0, ChdHunks::uncompressed, ChdCodec::zlib, g.hunkBytes);
    // The unit has to divide the hunk. A whole number of frames keeps the frame size, while an odd
    // size such as 2548 (2448 + 100) falls back to 1, which divides anything.
    image.unitBytes = g.hunkBytes % kChdFrameBytes == 0 ? kChdFrameBytes : 1;
    // Two hunks of zeros, which is where the expected hunk count of 2 below comes from. The
    // contents do not matter because no sector is read.
    image.frames.assign(std::size_t(g.hunkBytes) * 2, 0);
    // A valid track entry, so that a refusal can come from the geometry alone. With hunks of 2448
    // bytes the image holds 2 frames while the track claims 10, and it still has to open: the
    // track length is not checked against the hunk count.
    image.metadata = {ChdTrack{.frames = 10}.metadata()};
    const auto path = dir / "g.chd";
    writeChd(path, image);

    LogCapture log;
    Disc disc;
    EXPECT_EQ(disc.openImage(path), g.framesPerHunk != 0) << errorsOf(log);
    EXPECT_EQ(disc.framesPerHunk(), g.framesPerHunk);
    EXPECT_EQ(disc.isOpen(), g.framesPerHunk != 0);
    if (g.framesPerHunk != 0) {
        EXPECT_EQ(disc.hunkCount(), 2u);
        EXPECT_EQ(disc.hunkBytes(), g.hunkBytes);
        // The expected text stops at "in " because the elapsed time that follows differs from run
        // to run.
        EXPECT_EQ(log.count("opened " + path.string() + " (2 hunks, " + std::to_string(g.framesPerHunk) +
                            " frames/hunk) in "),
                  1u);
    } else {
        // Comparing the whole vector demands exactly one error line with nothing after the path.
        // The explanation is checked separately through openFailure().
        EXPECT_EQ(messages(log, "[disc:error] "),
                  std::vector<std::string>{"invalid CHD hunk geometry: " + path.string()});
        ASSERT_TRUE(disc.openFailure());
        EXPECT_EQ(disc.openFailure()->reason, g.reason);
        EXPECT_EQ(disc.hunkBytes(), 0u);
        EXPECT_EQ(disc.trackCount(), 0);
    }
}

// Frames per hunk is the whole-number quotient by 2448: 19584 gives 8, 2548 gives 1 with 100 bytes
// left over, and 2447 gives 0 and is refused. The upper limit is straddled by 428 * 2448 =
// 1047744, which fits within 1048576, and 429 * 2448 = 1050192, which does not.
INSTANTIATE_TEST_SUITE_P(, DiscGeometry,
                         ::testing::Values(Geometry{2448, 1, ""}, Geometry{19584, 8, ""},
                                           Geometry{428 * 2448, 428, ""}, Geometry{2448 + 100, 1, ""},
                                           Geometry{2447, 0, "its hunks are too small for CD frames"},
                                           Geometry{429 * 2448, 0,
                                                    "its hunks of 1050192 bytes exceed the limit of 1048576 "
                                                    "bytes"}));

// ---- Track metadata ---------------------------------------------------------------------------------

struct MetadataCase {
    // Becomes the last part of the generated test name, so it may hold letters, digits and
    // underscores only and must be unique among the cases.
    const char* name;
    // A std::string rather than a C string, because one case carries a NUL in the middle of its
    // text.
    std::string text;
    // True for the longer form, which must also carry PREGAP, PGTYPE, PGSUB and POSTGAP; false for
    // the form that ends with FRAMES.
    bool extended;
    // Disc position in frames at which the previous track ended. The first track is parsed with
    // -150, so that its 150 pregap frames end at LBA 0.
    int cursor;
    bool ok;
    // Compared only when the text is accepted; refused cases leave it empty.
    DiscTrackInfo track;
    // Where the next track would begin. Refused cases put 0 here, which is not looked at, since
    // they expect the cursor to stay at its starting value.
    int cursorAfter;
};

class TrackMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(TrackMetadata, ParsesOneTrackOrRefusesTheText) {
    const MetadataCase& c = GetParam();
    // The text is handed without a terminator: the parser must stop at its length.
    std::vector<char> bytes(c.text.begin(), c.text.end());
    // A copy, because the parser advances the cursor through the pointer and the starting value is
    // needed for the check after a refusal.
    int cursor = c.cursor;
    // 77 is a marker that no case contains, so a parser that writes the track number before it has
    // accepted the whole text is caught.
    DiscTrackInfo out{.number = 77};
    EXPECT_EQ(
        psx::cd::parseTrackMetadata(std::string_view(bytes.data(), bytes.size()), c.extended, &cursor, &out),
        c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.track);
        EXPECT_EQ(cursor, c.cursorAfter);
    } else {
        // A refusal must leave both the cursor and the output as they were; a caller can then give
        // up without having to undo a half-parsed track.
        EXPECT_EQ(cursor, c.cursor);
        EXPECT_EQ(out.number, 77);
    }
}

// The text says PREGAP:0, yet the expected pregap is 150: it comes from the cursor of -150, not
// from the metadata. The start is -150 + 150 = 0 and the cursor ends at 20000.
const std::string kTrack1 =
    "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:20000 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
// The V in front of the pregap type says that the pregap frames are stored in the image and
// counted in FRAMES. From cursor 20000 the track starts at 20000 + 150 = 20150, keeps 1000 - 150 =
// 850 frames and moves the cursor to 21000. The 150 is then reported as storedPregap and pregap
// stays 0.
const std::string kTrack2 =
    "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:1000 PREGAP:150 PGTYPE:VAUDIO PGSUB:RW POSTGAP:0";

// An unstored pregap adds to the disc without using up FRAMES: from cursor 1000 the start is 1150,
// and 1150 + 500 + 75 of postgap leaves the cursor at 1725. "endsAtNul" passes 45 bytes, which are
// 40 of text, the NUL and "junk", so parsing has to stop at the NUL even though the length goes
// further. The numeric limits are those of a signed 32-bit int: 2147483648 does not fit, and
// 2147483647 fits by itself but overflows once added to a cursor of 1000.
INSTANTIATE_TEST_SUITE_P(
    , TrackMetadata,
    ::testing::Values(
        MetadataCase{"track1",
                     kTrack1,
                     true,
                     -150,
                     true,
                     {.number = 1, .start = 0, .frames = 20000, .pregap = 150},
                     20000},
        MetadataCase{"storedPregap",
                     kTrack2,
                     true,
                     20000,
                     true,
                     {.number = 2, .start = 20150, .frames = 850, .pregap = 0, .storedPregap = 150},
                     21000},
        MetadataCase{
            "unstoredPregap",
            "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:500 PREGAP:150 PGTYPE:AUDIO PGSUB:NONE POSTGAP:75",
            true,
            1000,
            true,
            {.number = 3, .start = 1150, .frames = 500, .pregap = 150, .postgap = 75},
            1725},
        MetadataCase{"short",
                     "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:300",
                     false,
                     -150,
                     true,
                     {.number = 1, .start = 0, .frames = 300, .pregap = 150},
                     300},
        MetadataCase{"tabsAndTrailingText",
                     "TRACK:1\tTYPE:AUDIO\r\n SUBTYPE:NONE  FRAMES:3 EXTRA:1",
                     false,
                     -150,
                     true,
                     {.number = 1, .start = 0, .frames = 3, .pregap = 150},
                     3},
        MetadataCase{"endsAtNul",
                     std::string("TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:3\0junk", 45),
                     false,
                     -150,
                     true,
                     {.number = 1, .start = 0, .frames = 3, .pregap = 150},
                     3},
        MetadataCase{"mode1", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"mode2Cooked", "TRACK:1 TYPE:MODE2 SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"lowerCaseType", "TRACK:1 TYPE:audio SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"subcode", "TRACK:1 TYPE:AUDIO SUBTYPE:RW FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"missingKey", "TRACK:1 TYPE:AUDIO FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"misplacedKey", "TYPE:AUDIO TRACK:1 SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"emptyValue", "TRACK: TYPE:AUDIO SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"cutShort", "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRA", false, -150, false, {}, 0},
        MetadataCase{
            "extendedWithoutPregap", "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:3", true, -150, false, {}, 0},
        MetadataCase{"track0", "TRACK:0 TYPE:AUDIO SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"track100", "TRACK:100 TYPE:AUDIO SUBTYPE:NONE FRAMES:3", false, -150, false, {}, 0},
        MetadataCase{"noFrames", "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:0", false, -150, false, {}, 0},
        MetadataCase{
            "framesNotANumber", "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:3x", false, -150, false, {}, 0},
        MetadataCase{
            "framesTooLarge", "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:2147483648", false, -150, false, {}, 0},
        MetadataCase{"negativePregap",
                     "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:3 PREGAP:-1 PGTYPE:AUDIO PGSUB:NONE POSTGAP:0",
                     true,
                     0,
                     false,
                     {},
                     0},
        MetadataCase{"negativePostgap",
                     "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:3 PREGAP:0 PGTYPE:AUDIO PGSUB:NONE POSTGAP:-2",
                     true,
                     0,
                     false,
                     {},
                     0},
        MetadataCase{
            "storedPregapLongerThanTrack",
            "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:100 PREGAP:101 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0",
            true,
            0,
            false,
            {},
            0},
        MetadataCase{"cursorOverflows",
                     "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:2147483647",
                     false,
                     1000,
                     false,
                     {},
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Opening: the track table ----------------------------------------------------------------------

class DiscOpen : public ::testing::Test {
protected:
    // Builds an image with the given track entries, writes it and opens it in disc_, returning the
    // result of the open. The default of 16 frames fills two hunks of 8. The track entries may
    // claim far more frames than that, as long as the test reads no sectors beyond the image.
    bool openWith(std::vector<ChdMetadata> metadata, std::uint32_t frames = 16) {
        ChdImage image = patternImage(frames);
        image.metadata = std::move(metadata);
        path_ = dir_ / "disc.chd";
        writeChd(path_, image);
        return disc_.openImage(path_);
    }
    // Declared first and so destroyed last: the disc and the log capture are gone before the
    // directory that holds the image.
    TempDir dir_;
    std::filesystem::path path_;
    LogCapture log_;
    Disc disc_;
};

TEST_F(DiscOpen, AnUnsupportedTrackIsRefusedNamingItsIndexAndText) {
    const ChdMetadata mode1{
        psx::cd::kMaxTracks ? kChdTrack2Tag : 0,
        "TRACK:2 TYPE:MODE1 SUBTYPE:NONE FRAMES:5 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"};
    // The first entry is valid, so the refusal happens with one track already accepted. The checks
    // below make sure that this track does not stay behind in the table. The index in the message
    // counts from 0, hence 1 for the second entry.
    EXPECT_FALSE(openWith({ChdTrack{.frames = 10}.metadata(), mode1}));
    EXPECT_EQ(log_.count("invalid or unsupported CHD track metadata 1: " + mode1.text), 1u) << errorsOf(log_);
    EXPECT_FALSE(disc_.isOpen());
    EXPECT_EQ(disc_.trackCount(), 0);
}

TEST_F(DiscOpen, AnImageWithoutTrackMetadataIsRefused) {
    EXPECT_FALSE(openWith({}));
    EXPECT_EQ(log_.count("CHD contains no CD track metadata"), 1u);
    EXPECT_FALSE(disc_.isOpen());
}

// The line names the path alone; why it failed is kept for the caller that tells the player.
TEST_F(DiscOpen, AFileThatIsNoImageIsRefusedByItsPathAlone) {
    std::ofstream(dir_ / "notes.chd") << "not a disc";
    std::filesystem::create_directory(dir_ / "folder.chd");
    // "MComprHD" is the signature of a real CHD, so this file gets past the check that stops
    // notes.chd. The text after it is then read as header fields, and what stands in the place of
    // the version is no known version.
    std::ofstream(dir_ / "damaged.chd") << "MComprHD and nothing more";
    // Opening a pipe for reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.chd").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    const Case cases[] = {
        {dir_ / "missing.chd", "No such file or directory"},
        {dir_ / "notes.chd", "it is not a CHD image"},
        {dir_ / "folder.chd", "it is a directory"},
        {dir_ / "damaged.chd", "its CHD version is not supported"},
        {dir_ / "pipe.chd", "it is not a regular file"},
    };
    // The same disc_ serves all the cases, so each failed open must also leave the object ready
    // for another attempt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        LogCapture log;
        EXPECT_FALSE(disc_.openImage(c.path));
        EXPECT_EQ(messages(log, "[disc:error] "),
                  std::vector<std::string>{"failed to open CHD: " + c.path.string()});
        // Counts the lines of every channel and level, so a warning or a second report from
        // another layer would fail here too.
        EXPECT_EQ(log.lines.size(), 1u);
        ASSERT_TRUE(disc_.openFailure());
        EXPECT_EQ(disc_.openFailure()->path, c.path.string());
        // rfind with position 0 tests for a prefix: the reason must begin with the expected text
        // but may go on with further detail.
        EXPECT_EQ(disc_.openFailure()->reason.rfind(c.reason, 0), 0u) << disc_.openFailure()->reason;
        EXPECT_FALSE(disc_.isOpen());
    }
}

// A hunk cache whose decoder threads cannot start refuses the image instead of ending the process; the
// next attempt opens it.
TEST_F(DiscOpen, AHunkCacheThatCannotStartRefusesTheImage) {
    ChdImage image = patternImage(16);
    writeChd(dir_ / "disc.chd", image);
    const std::string path = (dir_ / "disc.chd").string();
    {
        LogCapture log;
        // Affects the next thread start alone, which is why the second open further down succeeds
        // without anything being reset.
        test_threads::failNextStart();
        EXPECT_FALSE(disc_.openImage(dir_ / "disc.chd"));
        const std::vector<std::string> errors = messages(log, "[disc:error] ");
        ASSERT_EQ(errors.size(), 1u);
        // Compares the beginning only, since the text after the colon is the system's own
        // description of the failure.
        EXPECT_EQ(errors[0].rfind("cannot start the hunk cache for " + path + ": ", 0), 0u) << errors[0];
        EXPECT_FALSE(disc_.isOpen());
        EXPECT_EQ(disc_.trackCount(), 0);
        ASSERT_TRUE(disc_.openFailure());
        EXPECT_EQ(disc_.openFailure()->reason.rfind("cannot start the hunk cache: ", 0), 0u)
            << disc_.openFailure()->reason;
    }
    // Uses the same Disc again: the failed attempt must have left neither an open image nor tracks
    // that would block this one. The sector read then shows that the hunk cache really works.
    ASSERT_TRUE(disc_.openImage(dir_ / "disc.chd")) << errorsOf(log_);
    std::uint8_t user[2048];
    ASSERT_TRUE(disc_.readSector(3, user));
    EXPECT_EQ(std::memcmp(user, patternSector(3).data(), 2048), 0);
}

TEST_F(DiscOpen, OlderTrackEntriesMakeATableToo) {
    ChdMetadata first = ChdTrack{.number = 1, .frames = 10}.metadata(false);
    // Without pregap keys the second track begins right where the first ends: 0 + 10 = 10, with a
    // pregap of 0. The 150 frames of the first track come from the starting cursor, not from its
    // text.
    ChdMetadata second = ChdTrack{.number = 2, .type = "AUDIO", .frames = 6}.metadata(false);
    first.terminate = false; // parsed by its length
    ASSERT_TRUE(openWith({first, second})) << errorsOf(log_);
    ASSERT_EQ(disc_.trackCount(), 2);
    EXPECT_EQ(disc_.track(0), (DiscTrackInfo{.number = 1, .start = 0, .frames = 10, .pregap = 150}));
    EXPECT_EQ(disc_.track(1), (DiscTrackInfo{.number = 2, .start = 10, .frames = 6}));
    EXPECT_FALSE(disc_.openImage(path_)); // already open
    disc_.close();
    EXPECT_FALSE(disc_.isOpen());
    EXPECT_EQ(disc_.trackCount(), 0);
}

TEST_F(DiscOpen, EntriesAfterTheNinetyNinthAreIgnored) {
    std::vector<ChdMetadata> metadata;
    for (int n = 1; n <= 99; ++n)
        metadata.push_back(ChdTrack{.number = n, .type = "AUDIO", .frames = 1}.metadata());
    // A hundredth entry that could not be parsed. If it were looked at, the open would fail or log
    // an error, so success with an empty error list proves that reading stops after 99.
    metadata.push_back({kChdTrack2Tag, "not a track at all"});
    ASSERT_TRUE(openWith(metadata)) << errorsOf(log_);
    EXPECT_EQ(disc_.trackCount(), 99);
    EXPECT_EQ(disc_.track(98).number, 99);
    EXPECT_EQ(errorsOf(log_), "");
}

// ---- Reads ------------------------------------------------------------------------------------------

TEST_F(DiscOpen, SectorsReadAsUserDataOrRawBytes) {
    ChdImage image = patternImage(20, ChdHunks::compressed, ChdCodec::cdzl);
    // The 21st frame, at LBA 20, lies in a third hunk. The image therefore covers 3 * 8 = 24
    // frames, and the first LBA out of range is 24 rather than 21.
    image.addFrame(mode1Frame(20, patternSector(20)));
    writeChd(dir_ / "r.chd", image);
    ASSERT_TRUE(disc_.openImage(dir_ / "r.chd")) << errorsOf(log_);

    std::uint8_t user[2048];
    // With 8 frames to a hunk, 0 and 7 are the two ends of the first hunk, 8 opens the second and
    // 19 lies in the third.
    for (std::uint32_t lba : {0u, 7u, 8u, 19u}) {
        ASSERT_TRUE(disc_.readSector(lba, user));
        EXPECT_EQ(std::memcmp(user, patternSector(lba).data(), 2048), 0) << lba;
    }
    // A frame whose mode byte is not 2 gives bytes 16 to 2063.
    ASSERT_TRUE(disc_.readSector(20, user));
    EXPECT_EQ(std::memcmp(user, image.frames.data() + 20 * kChdFrameBytes + 16, 2048), 0);

    // Filled with a marker value so that a copy running past the sector into the subcode part of
    // the frame shows up.
    std::vector<std::uint8_t> raw(kChdFrameBytes, 0xEE);
    ASSERT_TRUE(disc_.readRaw(9, raw.data(), kChdFrameBytes));
    EXPECT_EQ(std::memcmp(raw.data(), image.frames.data() + 9 * kChdFrameBytes, kChdSectorBytes), 0);
    EXPECT_EQ(raw[kChdSectorBytes], 0xEE) << "only 2352 bytes are copied";
    std::uint8_t head[16] = {};
    ASSERT_TRUE(disc_.readRaw(9, head, 16));
    EXPECT_EQ(std::memcmp(head, image.frames.data() + 9 * kChdFrameBytes, 16), 0);

    // Out of range: the hunk count bounds the LBA; only the user-data read says so.
    EXPECT_FALSE(disc_.readSector(24, user));
    EXPECT_FALSE(disc_.readRaw(24, raw.data(), 16));
    EXPECT_EQ(log_.count("LBA 24 out of range"), 1u);
    EXPECT_FALSE(disc_.readSector(0, nullptr));

    const auto& stats = disc_.statistics();
    // Four reads in the loop, one of LBA 20 and two raw reads make 7. The two reads out of range
    // and the one with a null buffer are refused before they reach the cache and are not counted.
    EXPECT_EQ(stats.lookups, 7u);
    // Every lookup ends as either a hit or a fill. The split between them is left open here, so
    // only the sum and a minimum of one fill are fixed.
    EXPECT_EQ(stats.hits + stats.fills, stats.lookups);
    EXPECT_GE(stats.fills, 1u);
    disc_.readReport("disc hunk cache at shutdown");
    EXPECT_EQ(log_.count("disc hunk cache at shutdown: 7 hunk lookup(s), " + std::to_string(stats.hits) +
                         " hit(s), " + std::to_string(stats.fills) + " fill(s) ("),
              1u);
    EXPECT_EQ(log_.count("% miss), "), 1u);
    disc_.close();
    EXPECT_EQ(disc_.statistics().lookups, 7u) << "statistics survive closing";
}

// A hunk that does not decode fails that one read and counts as a fill; nothing but the fill lines is
// logged. The image stays open, its other hunks still read, and the fault is kept for the caller.
TEST_F(DiscOpen, AHunkThatDoesNotDecodeFailsItsReadAlone) {
    // 64 frames make 8 hunks, numbered 0 to 7. The damage must spare hunk 0, which is read at the
    // end, and reach hunk 7. The image still opens, because a hunk is decoded when it is read.
    std::vector<std::uint8_t> bytes = buildChd(patternImage(64, ChdHunks::compressed));
    garbleLaterHunks(bytes);
    writeFile(dir_ / "bad.chd", bytes);
    ASSERT_TRUE(disc_.openImage(dir_ / "bad.chd")) << errorsOf(log_);

    ChannelsOn fills({"dischunk"});
    // Created after the open, so that it holds the lines of the reads alone and the loop at the
    // end can demand that each one is a fill line.
    LogCapture log;
    std::uint8_t user[2048];
    std::uint8_t raw[16];
    EXPECT_FALSE(disc_.readSector(63, user));
    // LBA 63 is in hunk 63 / 8 = 7 again. A hunk that failed is not kept as a cached result, so
    // this read tries to fill it once more; that is why three reads give 3 fills and no hit.
    EXPECT_FALSE(disc_.readRaw(63, raw, sizeof raw));
    EXPECT_NE(disc_.readFault(), "");
    EXPECT_TRUE(disc_.isOpen());
    ASSERT_TRUE(disc_.readSector(0, user));
    EXPECT_EQ(std::memcmp(user, patternSector(0).data(), 2048), 0);

    const auto& stats = disc_.statistics();
    EXPECT_EQ(stats.lookups, 3u);
    EXPECT_EQ(stats.fills, 3u);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(log.count("[dischunk] fill hunk=7 lba=63 by=sector us="), 1u);
    EXPECT_EQ(log.count("[dischunk] fill hunk=7 lba=63 by=raw us="), 1u);
    for (const std::string& line : log.snapshot())
        EXPECT_NE(line.find("[dischunk] fill hunk="), std::string::npos) << line;
}

// With no lookups the miss rate would be 0 divided by 0, so the report has to print 0.0% instead
// of a NaN.
TEST(DiscReport, NoLookupsIsNoMiss) {
    LogCapture log;
    Disc disc;
    disc.readReport("empty");
    EXPECT_EQ(log.count("empty: 0 hunk lookup(s), 0 hit(s), 0 fill(s) (0.0% miss), 0.0 ms waiting on fills, "
                        "worst fill 0.0 ms"),
              1u);
}

// ---- Subchannel Q -------------------------------------------------------------------------------------

struct SubqCase {
    std::uint32_t lba;
    // Track, index, then minute, second and frame within the track, then the same three for the
    // disc. All are BCD, and the disc time is the LBA plus 150 frames.
    std::array<std::uint8_t, 8> q;
};

TEST_F(DiscOpen, SubchannelQPositionIsSynthesisedFromTheTrackTable) {
    ASSERT_TRUE(
        openWith({ChdTrack{.frames = 5000}.metadata(),
                  ChdTrack{.number = 2, .type = "AUDIO", .frames = 1000, .pregap = 150, .pgtype = "AUDIO"}
                      .metadata()}));
    // At 75 frames a second, LBA 4655 is 62 seconds and 5 frames, so 01:02:05 in the track; with
    // 150 added it is 4805, or 01:04:05 on the disc. In the pregap the track time is the distance
    // to 5150: 150 frames at LBA 5000 give 00:02:00, and 1 frame at 5149 gives 00:00:01.
    const SubqCase cases[] = {
        {0, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {4655, {0x01, 0x01, 0x01, 0x02, 0x05, 0x01, 0x04, 0x05}},
        // Track 2's unstored pregap runs from 5000 to 5149: index 0, counting down to its start.
        {5000, {0x02, 0x00, 0x00, 0x02, 0x00, 0x01, 0x08, 0x50}},
        {5149, {0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x10, 0x49}},
        {5150, {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x10, 0x50}},
        // Past every track: the first track answers.
        {9000, {0x01, 0x01, 0x02, 0x00, 0x00, 0x02, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 8> q{};
        ASSERT_TRUE(disc_.subqPosition(c.lba, q.data()));
        EXPECT_EQ(q, c.q) << "lba " << c.lba;
    }
    EXPECT_FALSE(disc_.subqPosition(0, nullptr));
}

// ---- Finding the image -------------------------------------------------------------------------------

// Runs in an empty working directory with no disc variables set; afterwards the working directory is put
// back and the disc variables are left unset.
class DiscSearch : public ::testing::Test {
protected:
    // The search looks at "." and ./.env, so it has to run in a directory of its own. The settings
    // cache is reset after the variables are cleared, since an answer cached earlier could
    // otherwise outlive the change.
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        cwd_ = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        unsetenv("ZENTRIX_DISC");
        unsetenv("ZTEST_TITLE_DISC");
        tallow::config::reset_cache();
    }
    void TearDown() override {
        unsetenv("ZENTRIX_DISC");
        unsetenv("ZTEST_TITLE_DISC");
        tallow::config::reset_cache();
        // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown.
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
    }
    // The frame count sets the hunk count, which some tests use to tell images apart: 4 or 8
    // frames give one hunk, 16 give two.
    void image(const std::filesystem::path& path, std::uint32_t frames = 4) {
        writeChd(path, patternImage(frames));
    }

    TempDir dir_;
    std::string cwd_;
    LogCapture log_;
};

// A run without media searches again on every request that needs the image, and says so each time.
TEST_F(DiscSearch, WithNoImageEveryRequestSearchesAndWarnsAgain) {
    const std::string untitled =
        "no disc image: tried <no TitleIdentity::discEnvVar>, ZENTRIX_DISC (env and ./.env), the first-run "
        "choice and a *.chd drop-in in the working directory. The CD model will run with NO MEDIA.";
    const std::string titled =
        "no disc image: tried ZTEST_TITLE_DISC, ZENTRIX_DISC (env and ./.env), the first-run choice and a "
        "*.chd drop-in in the working directory. The CD model will run with NO MEDIA.";
    Disc disc;
    std::uint8_t sector[2352];
    std::uint8_t q[8];
    EXPECT_FALSE(disc.readSector(0, sector));
    EXPECT_FALSE(disc.readRaw(1, sector, 2352));
    EXPECT_FALSE(disc.subqPosition(2, q));
    EXPECT_FALSE(disc.findFile("SYSTEM.CNF").found);
    EXPECT_FALSE(disc.open());
    // One warning for each of the five requests above. No variable name has been set on the disc
    // yet, so the text shows the placeholder in its place.
    EXPECT_EQ(messages(log_, "[disc:warn] "), std::vector<std::string>(5, untitled));

    disc.titleDiscVar = "ZTEST_TITLE_DISC";
    EXPECT_FALSE(disc.readSector(0, sector));
    EXPECT_FALSE(disc.readSector(0, sector));
    EXPECT_EQ(occurrences(messages(log_, "[disc:warn] "), titled), 2u);

    // Media comes and goes: the search finds it, and loses it again.
    image(dir_ / "later.chd");
    EXPECT_TRUE(disc.readSector(0, sector));
    // Needed for the next search: while an image is open, requests are answered from it and
    // nothing is looked up.
    disc.close();
    std::filesystem::remove(dir_ / "later.chd");
    EXPECT_FALSE(disc.readSector(0, sector));
    // One more than before. The search that found later.chd added no warning.
    EXPECT_EQ(occurrences(messages(log_, "[disc:warn] "), titled), 3u);
    EXPECT_EQ(errorsOf(log_), "");
}

// A source that names an image that does not open is tried again, and refused again, on every request; the
// search never goes on past it.
TEST_F(DiscSearch, ANamedImageThatFailsIsRefusedOnEveryRequest) {
    // A valid drop-in that would open if the search went on past the saved choice; the last check
    // confirms that it was left alone.
    image(dir_ / "drop.chd");
    const std::string missing = (dir_ / "missing.chd").string();
    Disc disc;
    std::strcpy(disc.savedChoice, missing.c_str());
    std::uint8_t sector[2352];
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(disc.readSector(std::uint32_t(i), sector));
    std::uint8_t q[8];
    EXPECT_FALSE(disc.subqPosition(0, q));
    // Three sector reads and one position request, each with its own attempt and its own error
    // line.
    EXPECT_EQ(messages(log_, "[disc:error] "), std::vector<std::string>(4, "failed to open CHD: " + missing));
    EXPECT_TRUE(messages(log_, "[disc:warn] ").empty());
    EXPECT_FALSE(log_.contains("opened ./drop.chd"));
}

TEST_F(DiscSearch, SourcesAreTriedInOrderAndAFailureDoesNotFallThrough) {
    image(dir_ / "env.chd", 4);
    image(dir_ / "title.chd", 8);
    image(dir_ / "saved.chd", 16);
    {
        // The drop-in: any letter case of the extension.
        std::filesystem::rename(dir_ / "saved.chd", dir_ / "DROP.ChD");
        // Under the extension .img these two are no drop-ins, so DROP.ChD is the single candidate.
        // They can still be opened when a source names them outright.
        std::filesystem::rename(dir_ / "env.chd", dir_ / "env.img");
        std::filesystem::rename(dir_ / "title.chd", dir_ / "title.img");
        Disc disc;
        ASSERT_TRUE(disc.open());
        EXPECT_EQ(log_.count("opened ./DROP.ChD"), 1u);
        // "./DROP.ChD" takes 10 characters and a terminator: 8 bytes are too few, 16 are enough.
        char small[8];
        EXPECT_FALSE(psx::cd::findDropinImage(small, sizeof small))
            << "a path longer than the buffer is none";
        char fits[16];
        EXPECT_TRUE(psx::cd::findDropinImage(fits, sizeof fits));
        EXPECT_STREQ(fits, "./DROP.ChD");
    }
    {
        // The saved choice before the drop-in; a missing one does not fall through.
        Disc disc;
        std::strcpy(disc.savedChoice, (dir_ / "missing.chd").c_str());
        EXPECT_FALSE(disc.open());
        EXPECT_EQ(log_.count("failed to open CHD: " + (dir_ / "missing.chd").string()), 1u);
        // The same Disc after its failed open: a new choice is picked up by the next open.
        std::strcpy(disc.savedChoice, (dir_ / "env.img").c_str());
        ASSERT_TRUE(disc.open());
        EXPECT_EQ(disc.hunkCount(), 1u);
    }
    {
        // The environment before the saved choice; the title's variable before ZENTRIX_DISC.
        setenv("ZENTRIX_DISC", (dir_ / "env.img").c_str(), 1);
        // Set for both discs below, but the first has no titleDiscVar and so must ignore it and
        // take ZENTRIX_DISC.
        setenv("ZTEST_TITLE_DISC", (dir_ / "title.img").c_str(), 1);
        tallow::config::reset_cache();
        Disc disc;
        std::strcpy(disc.savedChoice, (dir_ / "DROP.ChD").c_str());
        ASSERT_TRUE(disc.open());
        // One hunk rules out DROP.ChD, which has two. It cannot rule out title.img, which also has
        // one, so the log line decides that.
        EXPECT_EQ(disc.hunkCount(), 1u);
        // log_ runs through all the blocks: the first opening of env.img was by the saved choice
        // above, the second is this one.
        EXPECT_EQ(log_.count("opened " + (dir_ / "env.img").string()), 2u);
        Disc titled;
        titled.titleDiscVar = "ZTEST_TITLE_DISC";
        ASSERT_TRUE(titled.open());
        EXPECT_EQ(log_.count("opened " + (dir_ / "title.img").string()), 1u);
    }
    {
        // ./.env when the environment has nothing.
        unsetenv("ZENTRIX_DISC");
        unsetenv("ZTEST_TITLE_DISC");
        tallow::config::reset_cache();
        const std::string line = "ZENTRIX_DISC=" + (dir_ / "title.img").string() + "\n";
        writeFile(dir_ / ".env", std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        Disc disc;
        ASSERT_TRUE(disc.open());
        EXPECT_EQ(log_.count("opened " + (dir_ / "title.img").string()), 2u);
    }
}

// Each source names itself in the lookup. The drop-in is the file the file helper finds first, in the order
// the directory lists its files; with several it warns, and a drop-in that does not open is not passed over
// for the next one.
TEST_F(DiscSearch, TheLookupNamesItsSourceAndTheDropInIsTheFirstTheDirectoryLists) {
    using psx::cd::DiscOrigin;
    image(dir_ / "z.chd", 4);
    image(dir_ / "b.chd", 4);
    image(dir_ / "a.CHD", 4);
    // Directory order is not defined, so the expected file is asked from the helper and not
    // assumed to be the first by name.
    const std::string first = Fs::findFirstWithExtension(".", ".chd");
    ASSERT_FALSE(first.empty());
    const std::string several = "multiple .chd candidates in .; using " + first;
    // The call to the helper above may have logged this warning itself, so the later check counts
    // from here.
    const std::size_t warned = occurrences(messages(log_, "[fs:warn] "), several);
    struct Case {
        const char* name;
        const char* env;   // ZENTRIX_DISC; empty: unset
        const char* saved; // the saved choice
        std::string path;
        DiscOrigin kind;
    };
    const std::string saved = (dir_ / "z.chd").string();
    const Case cases[] = {
        {"the drop-in", "", "", first, DiscOrigin::dropIn},
        {"the saved choice first", "", saved.c_str(), saved, DiscOrigin::savedChoice},
        {"the setting first", "./b.chd", saved.c_str(), "./b.chd", DiscOrigin::setting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env[0] != '\0')
            setenv("ZENTRIX_DISC", c.env, 1);
        else
            unsetenv("ZENTRIX_DISC");
        // Each round changes the environment, and without the reset the lookup could still see the
        // value from the round before.
        tallow::config::reset_cache();
        Disc disc;
        std::strcpy(disc.savedChoice, c.saved);
        const psx::cd::DiscSource source = disc.lookup();
        EXPECT_EQ(source.path, c.path);
        EXPECT_EQ(source.kind, c.kind);
        EXPECT_EQ(disc.origin(), DiscOrigin::none) << "nothing searched yet";
        ASSERT_TRUE(disc.open());
        EXPECT_EQ(disc.imagePath(), c.path);
        EXPECT_EQ(disc.origin(), c.kind);
    }
    unsetenv("ZENTRIX_DISC");
    tallow::config::reset_cache();
    // Only the first case gets as far as the drop-in. The other two are settled by an earlier
    // source and do not scan the directory, so they add no warning.
    EXPECT_EQ(occurrences(messages(log_, "[fs:warn] "), several) - warned, 2u)
        << "once by the lookup, once by the open";

    // The first drop-in is damaged: the open fails, and the others stay untried.
    std::ofstream(first, std::ios::trunc) << "not a disc";
    Disc broken;
    EXPECT_FALSE(broken.open());
    EXPECT_EQ(messages(log_, "[disc:error] "), std::vector<std::string>{"failed to open CHD: " + first});
    EXPECT_FALSE(broken.isOpen());
    EXPECT_EQ(broken.origin(), DiscOrigin::dropIn) << "the source whose image failed";
    // An image named outright has no source in the lookup.
    image(dir_ / "named.img", 4);
    // A failed open does not stand in the way of a direct one, and the origin left by the failure
    // is cleared by it.
    EXPECT_TRUE(broken.openImage(dir_ / "named.img"));
    EXPECT_EQ(broken.origin(), DiscOrigin::none);

    // Takes away every drop-in; the variable is already unset and the new disc has no saved
    // choice, so no source is left to answer.
    std::filesystem::remove_all(dir_ / "z.chd");
    std::filesystem::remove_all(dir_ / "b.chd");
    std::filesystem::remove_all(dir_ / "a.CHD");
    Disc none;
    EXPECT_EQ(none.lookup().kind, DiscOrigin::none);
    EXPECT_EQ(none.lookup().path, "");
}

} // namespace
