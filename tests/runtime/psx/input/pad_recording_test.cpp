// The pad recording file: the in-memory model, its bytes on disk, the decoder's refusals, the streaming
// writer that keeps the file whole after every frame, and a seeded fuzz of the decoder.
#include "psx/input/pad_recording.h"

#include "../platform/child_process.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "psx/platform/fs_util.h"
#include "temp_dir.h"
#include "pad_masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using namespace psx::input;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;
using Bytes = std::vector<std::uint8_t>;


// Lays out the 48-byte file header: 8 magic bytes, the version at offset 8, the card kind at 12
// and a zero digest at 16. The arguments are not checked, so a test can ask for a version or kind
// that the decoder must refuse. With the defaults it equals what a writer opened with a default
// CardIdentity puts on disk.
Bytes header(std::uint32_t version = 1, std::uint32_t kind = 0) {
    psx::platform::BlobWriter out;
    out.bytes({reinterpret_cast<const std::uint8_t*>("PSXPADPH"), 8});
    out.u32(version);
    out.u32(kind);
    out.bytes(Bytes(32, 0));
    return out.take();
}

// Appends one 9-byte phase record, a tag and a 64-bit phase, and returns the same buffer so that
// calls nest: run(phase(b, 1), kA, 1) writes the phase first and then its run. The order of
// records is up to the caller, which lets the refusal cases build files that break the rules.
Bytes& phase(Bytes& b, std::uint64_t p) {
    psx::platform::BlobWriter out;
    PadRecording::putPhase(out, p);
    Bytes r = out.take();
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

// Appends one 7-byte run record: a tag, a 16-bit mask and a 32-bit frame count. A count of 0 is
// passed through as it is, because one refusal case needs such a record.
Bytes& run(Bytes& b, std::uint16_t mask, std::uint32_t frames) {
    psx::platform::BlobWriter out;
    PadRecording::putRun(out, PadRun{mask, frames});
    Bytes r = out.take();
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

// A read that fails is reported as a non-fatal failure and yields no bytes, so the caller's
// comparison still runs and fails as well.
Bytes readAll(const std::filesystem::path& path) {
    std::string error;
    auto bytes = Fs::readFile(path.string(), error);
    EXPECT_TRUE(bytes.has_value()) << error;
    return bytes.value_or(Bytes{});
}

// The expected file is spelled out byte by byte instead of through header(), phase() and run().
// Those helpers call putPhase and putRun, so a change of the record layout would change them too
// and go unnoticed in the tests that use them.
TEST(PadRecording, GoldenBytes) {
    CardIdentity identity;
    identity.kind = 2;
    // Ascending digest bytes make a swapped, shifted or dropped byte visible in the comparison.
    for (int i = 0; i < 32; ++i)
        identity.digest[i] = static_cast<std::uint8_t>(i);
    PadRecording recording(identity);
    // The appends change the recording, so their order matters; a braced list is evaluated from
    // left to right, which makes results[i] the answer to the i-th frame.
    const PadAppend results[] = {recording.append({0x1f, kA}), recording.append({0x1f, kA}),
                                 recording.append({0x1f, 0xFFFF}), recording.append({kUnkeyedPhase, kB})};
    EXPECT_EQ(results[0], PadAppend::newSegment);
    EXPECT_EQ(results[1], PadAppend::lengthenedRun);
    EXPECT_EQ(results[2], PadAppend::newRun);
    EXPECT_EQ(results[3], PadAppend::newSegment);

    // Numbers are little-endian and a pressed button is a cleared bit, so the mask 0xBFFF stands
    // as ff bf. The whole file takes 48 + 9 + 7 + 7 + 9 + 7 = 87 bytes.
    const Bytes expected = {
        'P',  'S',  'X',  'P',  'A',  'D',  'P',  'H',  // magic
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // version 1, card kind 2
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
        0x50, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // phase 0x1f
        0x52, 0xff, 0xbf, 0x02, 0x00, 0x00, 0x00,             // Cross, 2 frames
        0x52, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00,             // nothing, 1 frame
        0x50, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // unkeyed
        0x52, 0xf7, 0xff, 0x01, 0x00, 0x00, 0x00,             // Start, 1 frame
    };
    EXPECT_EQ(recording.encode(), expected);
    EXPECT_EQ(recording.frames(), 4u);
    // One segment with a real phase is enough to make the recording keyed, even though the last
    // segment here is unkeyed.
    EXPECT_TRUE(recording.keyed());

    // Decoding starts from the handwritten bytes and not from encode()'s output, so an error
    // shared by both directions cannot cancel itself out.
    const DecodedPadRecording decoded = PadRecording::decode(expected);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.recording.identity(), identity);
    EXPECT_EQ(decoded.recording.frames(), 4u);
    EXPECT_EQ(decoded.recording.encode(), expected);
}

// A full run of 2^32 - 1 frames opens a new one too, with no change (SegmentTotalsAreSummedIn64Bits).
TEST(PadRecording, AppendOpensRunsAndSegmentsOnlyOnChange) {
    PadRecording recording;
    EXPECT_EQ(recording.append({7, kA}), PadAppend::newSegment);
    EXPECT_EQ(recording.append({7, kA}), PadAppend::lengthenedRun);
    EXPECT_EQ(recording.append({7, kB}), PadAppend::newRun);
    // A phase change opens a segment even when the mask stays.
    EXPECT_EQ(recording.append({8, kB}), PadAppend::newSegment);
    ASSERT_EQ(recording.segments().size(), 2u);
    // The second frame only raised the count of the first run, so three frames of phase 7 leave
    // two runs.
    EXPECT_EQ(recording.segments()[0].runs, (std::vector<PadRun>{{kA, 2}, {kB, 1}}));
    EXPECT_EQ(recording.segments()[1].runs, (std::vector<PadRun>{{kB, 1}}));
    // A recording without segments is not keyed, and neither is one whose only segment has the
    // unkeyed phase.
    EXPECT_FALSE(PadRecording().keyed());
    PadRecording unkeyed;
    unkeyed.append({kUnkeyedPhase, kA});
    EXPECT_FALSE(unkeyed.keyed());
}

// Eight frames are recorded: two of kA and five of kB in phase 1, then one of kA in phase 2. Each
// limit is a number of frames, not of bytes or records.
TEST(PadRecording, EncodeLimitCutsRunsAndNeverEndsOnAPhase) {
    PadRecording recording;
    for (int i = 0; i < 2; ++i)
        recording.append({1, kA});
    for (int i = 0; i < 5; ++i)
        recording.append({1, kB});
    recording.append({2, kA});

    struct Case {
        // The greatest number of frames to encode; 0 stands for no limit, and a limit beyond the
        // recording's length changes nothing.
        std::uint64_t limit;
        std::vector<std::vector<PadRun>> segments;
    };
    // Limit 3 takes both kA frames and cuts the kB run from 5 to 1. Limit 2 ends exactly between
    // two runs and must not leave a kB run of length 0 behind.
    const Case cases[] = {
        {0, {{{kA, 2}, {kB, 5}}, {{kA, 1}}}},
        {3, {{{kA, 2}, {kB, 1}}}},
        {2, {{{kA, 2}}}},
        {7, {{{kA, 2}, {kB, 5}}}}, // ends at the segment boundary: no phase record without runs
        {8, {{{kA, 2}, {kB, 5}}, {{kA, 1}}}},
        {1000, {{{kA, 2}, {kB, 5}}, {{kA, 1}}}},
    };
    for (const Case& c : cases) {
        // The cut is judged through the decoder, which refuses a zero-length run and a trailing
        // phase without frames. A cut at the wrong place therefore shows up as a refusal and not
        // just as a wrong count.
        const DecodedPadRecording decoded = PadRecording::decode(recording.encode(c.limit));
        ASSERT_TRUE(decoded.ok) << "limit " << c.limit << ": " << decoded.error;
        // The loop below indexes both lists by the same number, so a difference in size has to end
        // the test here.
        ASSERT_EQ(decoded.recording.segments().size(), c.segments.size()) << "limit " << c.limit;
        for (std::size_t s = 0; s < c.segments.size(); ++s)
            EXPECT_EQ(decoded.recording.segments()[s].runs, c.segments[s]) << "limit " << c.limit << " segment " << s;
    }
}

// Each case breaks one rule of the format and expects the complete sentence, byte offset included.
// The version, the kind and the offset are part of what a user gets to read, so a change of
// wording fails here on purpose.
TEST(PadRecording, DecodeRefusals) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const std::string magic =
        "not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A pre-v1 raw recording "
        "(one uint16 per frame from boot) carries no phase keys and no card identity, so it is refused rather than "
        "replayed blind; re-record it";
    const std::string noFrames = "the recording holds no frames (or ends on a phase with none)";
    Bytes h = header();
    // Takes the buffer by value, so every case edits its own copy and h stays a bare header for
    // the cases after it.
    auto with = [](Bytes b, auto&& build) {
        build(b);
        return b;
    };
    // The offsets follow from the record sizes: the first record starts at 48, the one after a
    // phase at 48 + 9 = 57, and the one after a phase and a run at 57 + 7 = 64. A truncated record
    // is named by where it starts, not by where the file ends. The raw masks are shorter than a
    // header yet get the magic sentence, so the magic is looked at before the length.
    const Case cases[] = {
        {"empty", {}, magic},
        {"seven bytes of magic", Bytes(h.begin(), h.begin() + 7), magic},
        {"raw masks", Bytes{0xff, 0xff, 0xff, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, magic},
        {"short header", Bytes(h.begin(), h.begin() + 47), "truncated header: 47 of 48 bytes"},
        {"version 2", header(2), "pad recording format version 2 is not supported; this build reads version 1"},
        {"version 0", header(0), "pad recording format version 0 is not supported; this build reads version 1"},
        {"card kind 3", header(1, 3), "unknown card identity kind 3 in the header"},
        {"card kind huge", header(1, 0x80000000u), "unknown card identity kind 2147483648 in the header"},
        {"header only", h, noFrames},
        {"ends on a phase", with(h, [](Bytes& b) { run(phase(b, 1), kA, 1); phase(b, 2); }), noFrames},
        {"run first", with(h, [](Bytes& b) { run(b, kA, 1); }), "run record at byte 48 precedes any phase record"},
        {"zero run", with(h, [](Bytes& b) { run(phase(b, 1), kA, 0); }), "zero-length run record at byte 57"},
        {"short run", with(h, [](Bytes& b) { run(phase(b, 1), kA, 1); b.pop_back(); }),
         "truncated run record at byte 57"},
        {"short phase", with(h, [](Bytes& b) { run(phase(b, 1), kA, 1); phase(b, 2); b.pop_back(); }),
         "truncated phase record at byte 64"},
        {"two phases", with(h, [](Bytes& b) { run(phase(phase(b, 1), 2), kA, 1); }),
         "phase record at byte 57 follows a phase that holds no frames"},
        {"unknown tag", with(h, [](Bytes& b) { phase(b, 1); b.push_back('A'); }), "unknown record tag 0x41 at byte 57"},
        {"tag zero", with(h, [](Bytes& b) { run(phase(b, 1), kA, 1); b.push_back(0); }),
         "unknown record tag 0x00 at byte 64"},
    };
    for (const Case& c : cases) {
        const DecodedPadRecording decoded = PadRecording::decode(c.bytes);
        EXPECT_FALSE(decoded.ok) << c.name;
        EXPECT_EQ(decoded.error, c.error) << c.name;
    }
}

TEST(PadRecording, DecodeKeepsWhatWasWritten) {
    // Repeated masks and phases: not merged.
    Bytes b = header(1, 1);
    // Appending these frames one by one would have given a single kA run of 7. The decoder keeps
    // the runs of 3 and 4 apart, since merging them would make encode() produce other bytes than
    // those read.
    run(run(phase(b, 5), kA, 3), kA, 4);
    // The phase is 5 again, but a phase record in the file still opens a segment of its own.
    run(phase(b, 5), kB, 1);
    const DecodedPadRecording decoded = PadRecording::decode(b);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.recording.identity(), (CardIdentity{1, {}}));
    ASSERT_EQ(decoded.recording.segments().size(), 2u);
    EXPECT_EQ(decoded.recording.segments()[0].runs, (std::vector<PadRun>{{kA, 3}, {kA, 4}}));
    EXPECT_EQ(decoded.recording.frames(), 8u);
    EXPECT_EQ(decoded.recording.encode(), b);
}

TEST(PadRecording, DigestBytesAreKeptAsTheyStandForEveryKind) {
    // Only a SHA-256 identity is written with its digest; a file of another kind that carries digest bytes
    // still decodes, with those bytes kept, and is written back with zeros in their place.
    struct Case {
        std::uint32_t kind;
        std::array<std::uint8_t, 32> digest;
        // True when encode() must give back the digest bytes that were read, false when it must
        // write zeros over them.
        bool written;
    };
    std::array<std::uint8_t, 32> last{};
    // Only the last byte of the digest is set, at file offset 47, so a copy that stops one byte
    // short is caught.
    last[31] = 1;
    std::array<std::uint8_t, 32> full{};
    full.fill(0xAB);
    for (const Case& c : {Case{0, last, false}, Case{1, full, false}, Case{2, full, true}, Case{1, {}, true}}) {
        Bytes b = header(1, c.kind);
        // The digest fills offsets 16 to 47, right after the magic, the version and the kind.
        std::copy(c.digest.begin(), c.digest.end(), b.begin() + 16);
        run(phase(b, kUnkeyedPhase), kA, 2);
        const DecodedPadRecording decoded = PadRecording::decode(b);
        ASSERT_TRUE(decoded.ok) << "kind " << c.kind << ": " << decoded.error;
        // The file holds the kind in 32 bits and CardIdentity in 8; the narrowing loses nothing
        // for the kinds 0 to 2 used here.
        EXPECT_EQ(decoded.recording.identity(), (CardIdentity{static_cast<std::uint8_t>(c.kind), c.digest}))
            << "kind " << c.kind;
        Bytes written = b;
        if (!c.written) std::fill(written.begin() + 16, written.begin() + 48, 0);
        EXPECT_EQ(decoded.recording.encode(), written) << "kind " << c.kind;
    }
}

TEST(PadRecording, SegmentTotalsAreSummedIn64Bits) {
    // Two full-length runs in one segment count past 2^32 - 1 frames.
    Bytes b = header();
    run(run(phase(b, kUnkeyedPhase), kA, UINT32_MAX), kB, UINT32_MAX);
    DecodedPadRecording decoded = PadRecording::decode(b);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // This refers into decoded.recording, so the checks through it all come before that recording
    // is moved from.
    const PadSegment& segment = decoded.recording.segments()[0];
    EXPECT_EQ(segment.frames(), 2ull * UINT32_MAX);
    EXPECT_EQ(decoded.recording.frames(), 2ull * UINT32_MAX);
    // Frame indices start at 0, so the first run covers 0 to 2^32 - 2. Index UINT32_MAX - 1 is its
    // last frame and index UINT32_MAX is the first one of kB.
    EXPECT_EQ(segment.maskAt(UINT32_MAX - 1ull), kA);
    EXPECT_EQ(segment.maskAt(UINT32_MAX), kB);
    // One index past the last frame answers 0xFFFF, no button pressed, instead of failing.
    EXPECT_EQ(segment.maskAt(2ull * UINT32_MAX), 0xFFFF);
    EXPECT_EQ(segment.inputFramesFrom(1), 2ull * UINT32_MAX - 1);

    // A run that is full continues in a second run of the same mask.
    PadRecording recording = std::move(decoded.recording);
    // The mask is the same as in the last run, but that run already holds UINT32_MAX frames. One
    // more would wrap its 32-bit count to 0, a length that the decoder refuses.
    EXPECT_EQ(recording.append({kUnkeyedPhase, kB}), PadAppend::newRun);
    EXPECT_EQ(recording.segments()[0].runs.back(), (PadRun{kB, 1}));
    EXPECT_EQ(recording.frames(), 2ull * UINT32_MAX + 1);
}

TEST(PadRecording, SegmentQueries) {
    // Frames 0 and 1 hold kA, frames 2 to 4 hold nothing and frame 5 holds kB. inputFramesFrom(i)
    // counts the frames from i on whose mask is not 0xFFFF: 3 from frame 0, 2 from frame 1 and 1
    // from frame 2.
    PadSegment segment{3, {{kA, 2}, {0xFFFF, 3}, {kB, 1}}};
    struct Case {
        std::uint64_t i;
        std::uint16_t mask;
        std::uint64_t inputFrom;
    };
    for (const Case c : {Case{0, kA, 3}, Case{1, kA, 2}, Case{2, 0xFFFF, 1}, Case{4, 0xFFFF, 1}, Case{5, kB, 1},
                         Case{6, 0xFFFF, 0}, Case{100, 0xFFFF, 0}}) {
        EXPECT_EQ(segment.maskAt(c.i), c.mask) << c.i;
        EXPECT_EQ(segment.inputFramesFrom(c.i), c.inputFrom) << c.i;
    }
    EXPECT_EQ(segment.frames(), 6u);
}

TEST(PadRecording, Descriptions) {
    EXPECT_EQ(describePhase(kUnkeyedPhase), "unkeyed");
    EXPECT_EQ(describePhase(31), "0x1f");
    EXPECT_EQ(describePhase(0), "0x0");
    CardIdentity card;
    EXPECT_EQ(card.describe(), "unknown");
    card.kind = 1;
    EXPECT_EQ(card.describe(), "no card image");
    // Kind 3 is also the first value that the decoder refuses in a header.
    card.kind = 3;
    EXPECT_EQ(card.describe(), "invalid");
    card.kind = 2;
    card.digest.fill(0);
    card.digest[0] = 0xA5;
    card.digest[31] = 0x0F;
    // Each digest byte prints as two lower-case digits: the 30 zero bytes in the middle give 60
    // zeros, and 0x0F keeps its leading zero.
    EXPECT_EQ(card.describe(), "sha256 a5" + std::string(60, '0') + "0f");
}

TEST(PadRecordingWriter, LongRunIsOneRecordCountedInPlace) {
    TempDir dir("padrec");
    // Neither sub nor sub/dir exists yet, so opening the writer has to create both.
    const std::string path = (dir / "sub/dir/session.pad").string();
    std::string error;
    auto writer = PadRecordingWriter::open(path.c_str(), CardIdentity{}, error);
    ASSERT_NE(writer, nullptr) << error;
    // The header is on disk as soon as open returns, before the first frame.
    EXPECT_EQ(readAll(path), header());
    PadRecording recording;
    // The in-memory recording takes the frame first, and its answer tells the writer whether to
    // start a segment, start a run or raise the last count. Both must therefore see the same
    // frames in the same order.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer->append({9, kA}, recording.append({9, kA})));
    Bytes expected = header();
    run(phase(expected, 9), kA, 3);
    // Three equal frames leave 48 + 9 + 7 = 64 bytes, with the count in the run record rewritten
    // from 1 to 3. The writer is still open during the read, so its bytes must have reached the
    // file by the time append returns.
    EXPECT_EQ(readAll(path), expected);
    // A new phase writes its phase record and its first run together.
    ASSERT_TRUE(writer->append({10, kA}, recording.append({10, kA})));
    run(phase(expected, 10), kA, 1);
    EXPECT_EQ(readAll(path), expected);
    EXPECT_EQ(readAll(path), recording.encode());
}

TEST(PadRecordingWriter, FileIsWholeAfterEveryFrame) {
    const std::uint64_t seed = 0x5EED0001;
    // The standard fixes the output of this generator, and plain remainders are used instead of
    // library distributions, whose results may differ between implementations. The printed seed
    // thus gives the same frames everywhere.
    std::mt19937_64 random(seed);
    TempDir dir("padrec");
    const std::string path = (dir / "stream.pad").string();
    CardIdentity identity;
    identity.kind = 2;
    identity.digest.fill(0x3C);
    std::string error;
    auto writer = PadRecordingWriter::open(path.c_str(), identity, error);
    ASSERT_NE(writer, nullptr) << error;
    PadRecording recording(identity);
    const std::uint16_t masks[] = {0xFFFF, kA, kB, 0x0000};
    std::uint64_t phase = kUnkeyedPhase;
    std::uint16_t mask = 0xFFFF;
    for (int frame = 0; frame < 300; ++frame) {
        // Long holds, short taps and the odd phase change.
        if (random() % 16 == 0) phase = random() % 3;
        // The draw can pick the mask already held, so a run often survives it and lasts longer
        // than four frames on average.
        if (random() % 4 == 0) mask = masks[random() % 4];
        const PadFrame f{phase, mask};
        ASSERT_TRUE(writer->append(f, recording.append(f)));
        const Bytes disk = readAll(path);
        // Comparing after each frame, and not only at the end, names the first frame at which the
        // file and the model part, for example when a count in place was not updated.
        ASSERT_EQ(disk, recording.encode()) << "seed " << seed << " frame " << frame;
        ASSERT_TRUE(PadRecording::decode(disk).ok) << "seed " << seed << " frame " << frame;
    }
}

TEST(PadRecordingWriter, OpenRefusals) {
    TempDir dir("padrec");
    std::string error;
    // A file where a directory must be.
    ASSERT_TRUE(Fs::writeFile((dir / "plain").string(), "x", 1, error));
    // The parent of this path is a regular file, so creating the directory has to fail.
    const std::string under = (dir / "plain/session.pad").string();
    EXPECT_EQ(PadRecordingWriter::open(under.c_str(), CardIdentity{}, error), nullptr);
    EXPECT_EQ(error, "cannot create the directory for " + under);
    // A directory where the file must be.
    std::filesystem::create_directory(dir / "taken");
    const std::string taken = (dir / "taken").string();
    EXPECT_EQ(PadRecordingWriter::open(taken.c_str(), CardIdentity{}, error), nullptr);
    EXPECT_EQ(error, "cannot create " + taken);
    // The refusal must leave the directory in place and not swap it for a file.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
    // No temporary is left behind by either refusal.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // The two entries are "plain" and "taken", both made by the test itself.
    EXPECT_EQ(entries, 2);
}

TEST(PadRecordingWriter, PlantedLinkIsReplacedNotFollowed) {
    TempDir dir("padrec");
    std::string error;
    const std::string victim = (dir / "victim").string();
    ASSERT_TRUE(Fs::writeFile(victim, "keep", 4, error));
    std::filesystem::create_symlink(victim, dir / "session.pad");
    auto writer = PadRecordingWriter::open((dir / "session.pad").c_str(), CardIdentity{}, error);
    ASSERT_NE(writer, nullptr) << error;
    // The link itself gives way to a regular file under the same name, so the header does not land
    // in the file it pointed to.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "session.pad"));
    EXPECT_EQ(readAll(victim), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(readAll(dir / "session.pad"), header());
}

TEST(PadRecordingWriter, FailedWriteLeavesEveryEarlierFrameAndStops) {
    // A file-size limit stands in for a full disk: the fifth frame's run record is cut short.
    TempDir dir("padrec");
    const std::string path = (dir / "full.pad").string();
    // The child reports through its exit status: 100 when open failed, 101 when an append
    // succeeded after the failure, and otherwise the number of frames written. std::_Exit ends it
    // without running destructors or exit handlers.
    const ChildOutcome outcome = runInChild([&] {
        const zentrix::test::FileSizeLimit limit(81); // header 48, phase 9, three runs of 7, and 3 bytes of the fourth
        std::string error;
        auto writer = PadRecordingWriter::open(path.c_str(), CardIdentity{}, error);
        if (writer == nullptr) std::_Exit(100);
        PadRecording recording;
        int written = 0;
        // The second frame only raises a count and adds no bytes. The fifth opens the fourth run
        // record, which would cover offsets 78 to 84 and so crosses the limit at 81.
        for (const std::uint16_t mask : {kA, kA, kB, kA, kB, kB}) {
            const PadFrame frame{kUnkeyedPhase, mask};
            if (!writer->append(frame, recording.append(frame))) break;
            ++written;
        }
        // One failed write ends the stream for good: a later frame must be refused too, or the
        // file would have a gap.
        const PadFrame after{kUnkeyedPhase, kA};
        if (writer->append(after, recording.append(after))) std::_Exit(101);
        std::_Exit(written);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.stderr_text.find("recording sink write FAILED; frames after this point are not in the file"),
              std::string::npos)
        << outcome.stderr_text;
    // The three bytes that fit must not stay behind. They would be refused as a truncated run
    // record at byte 78, so a successful decode shows that the file ends on a whole record.
    const DecodedPadRecording decoded = PadRecording::decode(readAll(path));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.recording.frames(), 4u);
    EXPECT_EQ(decoded.recording.segments()[0].runs, (std::vector<PadRun>{{kA, 2}, {kB, 1}, {kA, 1}}));
}

TEST(PadRecordingWriter, AHeaderThatCannotBeWrittenLeavesTheFileItWouldReplace) {
    // A file-size limit below the header stands in for a full disk. The file already there stays whole
    // rather than being cut down to a header that no decoder reads.
    TempDir dir("padrec");
    const std::string path = (dir / "kept.pad").string();
    const Bytes earlier = [] {
        PadRecording recording;
        recording.append({kUnkeyedPhase, kA});
        return recording.encode();
    }();
    std::string error;
    ASSERT_TRUE(Fs::writeFile(path, earlier.data(), earlier.size(), error)) << error;
    const ChildOutcome outcome = runInChild([&] {
        // The limit is below the 48 bytes of a header, while the file already in place has 48 + 9
        // + 7 = 64 bytes and was written before the child applied the limit.
        const zentrix::test::FileSizeLimit limit(20);
        std::string why;
        auto writer = PadRecordingWriter::open(path.c_str(), CardIdentity{}, why);
        if (writer != nullptr) std::_Exit(100);
        // The child has its own memory, so the reason travels to the parent as text on stderr.
        std::fprintf(stderr, "error: %s\n", why.c_str());
        std::_Exit(0);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("recording sink write FAILED; frames after this point are not in the file"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("error: cannot write the header of " + path), std::string::npos)
        << outcome.stderr_text;
    EXPECT_EQ(readAll(path), earlier);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Only kept.pad itself remains; a temporary from the failed attempt would be a second entry.
    EXPECT_EQ(entries, 1);
}

TEST(PadRecordingWriter, FailLogsEveryCall) {
    TempDir dir("padrec");
    std::string error;
    auto writer = PadRecordingWriter::open((dir / "x.pad").c_str(), CardIdentity{}, error);
    ASSERT_NE(writer, nullptr) << error;
    // The capture starts after open, so it holds the two failures reported below and nothing from
    // the opening.
    LogCapture log(tallow::Level::error);
    writer->fail("seek");
    writer->fail("position query");
    EXPECT_TRUE(log.contains("recording sink seek FAILED"));
    EXPECT_TRUE(log.contains("recording sink position query FAILED"));
    // After fail() the writer refuses frames and raw writes alike, and the file keeps the header
    // it had.
    EXPECT_FALSE(writer->append({1, kA}, PadAppend::newSegment));
    EXPECT_FALSE(writer->write(header()));
    EXPECT_EQ(readAll(dir / "x.pad"), header());
}

// Seeded random inputs for the decoder: mutated valid files and plain noise. Nothing may read outside
// the buffer (the sanitizers watch); a refusal is one of the decoder's sentences; an accepted file
// encodes back to its own bytes (with the digest of a kind other than 2 written as zeros) and its totals
// add up. More iterations through PADREC_FUZZ_ITERATIONS, another first seed through PADREC_FUZZ_SEED.
TEST(PadRecordingFuzz, DecoderHoldsOnAnyInput) {
    const char* seedText = std::getenv("PADREC_FUZZ_SEED");
    const char* iterationsText = std::getenv("PADREC_FUZZ_ITERATIONS");
    // Text that is not a number is read as seed 0.
    const std::uint64_t first = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 1;
    const int iterations = iterationsText != nullptr ? std::max(1, std::atoi(iterationsText)) : 2000;
    // Only the beginnings are listed, because the rest of a sentence carries offsets and values
    // that depend on the input.
    static const char* const kRefusals[] = {
        "not a phase-keyed pad recording: ",
        "truncated header: ",
        "pad recording format version ",
        "unknown card identity kind ",
        "truncated run record at byte ",
        "run record at byte ",
        "zero-length run record at byte ",
        "truncated phase record at byte ",
        "phase record at byte ",
        "unknown record tag ",
        "the recording holds no frames (or ends on a phase with none)",
    };
    for (int it = 0; it < iterations; ++it) {
        // Each iteration has a generator of its own, seeded with first + it. A failure at seed
        // 1234 can therefore be run alone, with 1234 as the first seed and one iteration.
        const std::uint64_t seed = first + static_cast<std::uint64_t>(it);
        std::mt19937_64 random(seed);
        Bytes bytes;
        // About one input in eight is noise of 0 to 127 bytes. It hardly ever starts with the
        // magic, so the other inputs begin as valid files to get past the header checks.
        if (random() % 8 == 0) {
            bytes.resize(random() % 128);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(random());
        } else {
            PadRecording recording(CardIdentity{static_cast<std::uint8_t>(random() % 3), {}});
            const int frames = 1 + static_cast<int>(random() % 40);
            for (int f = 0; f < frames; ++f)
                recording.append({random() % 3, static_cast<std::uint16_t>(random() % 3 == 0 ? 0xFFFF : random())});
            bytes = recording.encode();
            const int edits = static_cast<int>(random() % 4);
            // A truncation can leave the buffer empty, and the remainder by its size below would
            // then divide by zero.
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                const std::size_t at = random() % bytes.size();
                switch (random() % 4) {
                case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: bytes.resize(at); break;
                case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random())); break;
                // Writes one of the two record tags at a random place, which makes misplaced but
                // recognisable records likelier than random bytes would.
                default: bytes[at] = random() % 2 ? 'P' : 'R'; break;
                }
            }
        }
        const DecodedPadRecording decoded = PadRecording::decode(bytes);
        if (!decoded.ok) {
            bool known = false;
            // Looking backwards from position 0 can only match at the very start, so this asks
            // whether the error begins with the sentence.
            for (const char* refusal : kRefusals)
                known |= decoded.error.rfind(refusal, 0) == 0;
            EXPECT_TRUE(known) << "seed " << seed << ": " << decoded.error;
            continue;
        }
        // Every accepted file is written back byte for byte, but for the digest of a kind other than 2,
        // which is written as zeros.
        Bytes expected = bytes;
        // An accepted file holds at least a header, a phase and a run, 64 bytes, so offsets 16 to
        // 47 exist.
        if (decoded.recording.identity().kind != 2) std::fill(expected.begin() + 16, expected.begin() + 48, 0);
        ASSERT_EQ(decoded.recording.encode(), expected) << "seed " << seed;
        std::uint64_t total = 0;
        for (const PadSegment& segment : decoded.recording.segments()) {
            ASSERT_FALSE(segment.runs.empty()) << "seed " << seed;
            total += segment.frames();
        }
        EXPECT_EQ(total, decoded.recording.frames()) << "seed " << seed;
    }
}

} // namespace
