// Record and replay of the first port: the sink and its rotation, replays and resumes with their
// refusals, the card check, fast-forward and hand-over, and cutting the session into a file.
#include "psx/input/pad_record_replay.h"

#include "../platform/child_process.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "psx/platform/fs_util.h"
#include "temp_dir.h"
#include "pad_masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace psx::input;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The tests configure a PadRecordReplay, feed it one live mask per frame through service(), and
// check what it returns, logs and writes to disk. During a replay or resume service() returns the
// recorded masks, and the live ones once they run out; either way the returned mask joins the
// session's recording. Recordings made here hold kA and kB, so a returned kLive shows that live
// input got through. configure() comes before the frames, since it checks the card, loads the
// replay and opens the sink.
constexpr std::uint16_t kLive = 0xFFEF; // Up

// Runs in a fresh working directory: the default sink and its rotation are relative paths.
class PadRecordReplayTest : public ::testing::Test {
protected:
    PadRecordReplayTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    // The destructor body runs before dir_ is destroyed, so the process has left the temporary
    // directory by the time it is removed.
    ~PadRecordReplayTest() override { fs::current_path(previous_); }

    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the failure recorded.
    static void put(const std::string& path, const Bytes& bytes) {
        std::string error;
        ASSERT_TRUE(Fs::writeFile(path, bytes.data(), bytes.size(), error)) << error;
    }
    // A file that cannot be read comes back as empty bytes, the same as an empty file. Tests that
    // care about absence use fs::exists.
    static Bytes get(const std::string& path) {
        std::string error;
        return Fs::readFile(path, error).value_or(Bytes{});
    }
    // Kind 2 is a card with a digest. The fill byte makes it easy to find in the log: card(1)
    // prints as "sha256 0101...".
    static CardIdentity card(std::uint8_t fill) {
        CardIdentity identity;
        identity.kind = 2;
        identity.digest.fill(fill);
        return identity;
    }
    // The default card matches the one recordingFile writes, so a test gets a card mismatch only
    // by asking for it. The identity is captured by value because the callback outlives this call.
    static PadSessionConfig config(CardIdentity identity = card(1)) {
        PadSessionConfig c;
        c.cardSnapshotSource = [identity] { return CardSnapshot{identity, Bytes{1, 2, 3}}; };
        return c;
    }
    // A file of `frames`: A for the first half, B for the rest, in one segment of `phase`.
    static std::string recordingFile(const std::string& name, int frames, std::uint64_t phase = kU,
                                     CardIdentity identity = card(1)) {
        // The half is an integer division: 4 frames give A A B B, 3 give A B B and 2 give A B, so
        // from 2 frames up the first one is A.
        PadRecording recording(identity);
        for (int i = 0; i < frames; ++i)
            recording.append({phase, i < frames / 2 ? kA : kB});
        put(name, recording.encode());
        return name;
    }
    // As recordingFile, with `fill` in every digest byte whatever the identity's kind.
    static std::string recordingFileWithDigestBytes(const std::string& name, int frames, std::uint8_t kind,
                                                    std::uint8_t fill) {
        recordingFile(name, frames, kU, CardIdentity{kind, {}});
        Bytes bytes = get(name);
        // Bytes 16 to 47 are the 32 digest bytes of the header. They are patched in after encoding
        // so that the reader meets a digest under a kind that should have none.
        std::fill(bytes.begin() + 16, bytes.begin() + 48, fill);
        put(name, bytes);
        return name;
    }

    TempDir dir_{"padrr"};
    fs::path previous_;
};

// An explicit "0" turns recording off, and without a window there is no default sink. A replay
// path keeps the default sink away too, but a resume path does not, since a resumed session goes
// on recording.
TEST_F(PadRecordReplayTest, WhereTheSinkGoes) {
    struct Case {
        const char* name;
        std::string record;
        std::string replay;
        std::string resume;
        bool shown;
        bool defaultSink;
    };
    const Case cases[] = {
        {"record 0 with a window", "0", "", "", true, false},
        {"headless", "", "", "", false, false},
        {"a window", "", "", "", true, true},
        {"a window while replaying", "", "r.pad", "", true, false},
        {"a window while resuming", "", "", "r.pad", true, true},
    };
    for (const Case& c : cases) {
        // A case may rotate or replace these files, so the folder is rebuilt for each one.
        fs::remove_all("scratch");
        recordingFile("r.pad", 4);
        fs::create_directories("scratch/bin");
        // The default sink holds '0' and rotated file i holds the digit i, so the content shows
        // where a file came from.
        put(PadRecordReplay::kDefaultSink, {'0'});
        for (int i = 1; i <= 5; ++i)
            put(PadRecordReplay::rotatedSink(i), {static_cast<std::uint8_t>('0' + i)});

        LogCapture log;
        PadRecordReplay rr;
        PadSessionConfig cfg = config();
        cfg.recordPath = c.record;
        cfg.replayPath = c.replay;
        cfg.resumePath = c.resume;
        cfg.shown = c.shown;
        rr.configure(cfg);
        EXPECT_EQ(rr.hasSink(), c.defaultSink) << c.name;
        // Without a default sink the rotation must not run either: the newest and the oldest
        // earlier session are still in place.
        if (!c.defaultSink) {
            EXPECT_EQ(get(PadRecordReplay::kDefaultSink), Bytes{'0'}) << c.name;
            EXPECT_EQ(get(PadRecordReplay::rotatedSink(5)), Bytes{'5'}) << c.name;
            EXPECT_EQ(log.count("recording ->"), 0u) << c.name;
            continue;
        }
        // Each earlier sink moved one place down; the oldest is gone.
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(get(PadRecordReplay::rotatedSink(i)), Bytes{static_cast<std::uint8_t>('0' + i - 1)})
                << c.name << " " << i;
        // No frame has been serviced yet, so the new sink holds the header and nothing else.
        EXPECT_EQ(get(PadRecordReplay::kDefaultSink).size(), PadRecording::kHeaderBytes) << c.name;
        EXPECT_EQ(log.count("recording -> scratch/bin/pad_session.pad (phase-keyed v1, card sha256 0101"), 1u);
        EXPECT_EQ(log.count("(prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)"),
                  1u);
    }
}

// With scratch/bin a link, the earlier sessions where it leads are not rotated through it, and the sink is
// refused in the scratch/ rule's words.
TEST_F(PadRecordReplayTest, NoSinkIsRotatedThroughALinkedFolder) {
    fs::create_directories("scratch");
    fs::create_directories("elsewhere");
    // The sink's folder leads to a directory outside scratch/ that already holds two sessions,
    // which a rotation would move.
    fs::create_directory_symlink(dir_.path() / "elsewhere", "scratch/bin");
    put("elsewhere/pad_session.pad", {'0'});
    put("elsewhere/pad_session.1.pad", {'1'});
    LogCapture log;
    PadRecordReplay rr;
    PadSessionConfig cfg = config();
    cfg.shown = true;
    rr.configure(cfg);
    EXPECT_FALSE(rr.hasSink());
    EXPECT_EQ(get("elsewhere/pad_session.pad"), Bytes{'0'});
    EXPECT_EQ(get("elsewhere/pad_session.1.pad"), Bytes{'1'});
    // This file would appear if pad_session.1.pad had been moved one place down through the link.
    EXPECT_FALSE(fs::exists("elsewhere/pad_session.2.pad"));
    EXPECT_TRUE(log.contains("recording sink NOT opened: 'scratch/bin/pad_session.pad' goes through 'scratch/bin', "
                             "which is a link; a path under scratch/ must not go through a link"));
}

TEST_F(PadRecordReplayTest, NamedSinkHoldsEveryServicedFrame) {
    LogCapture log;
    PadRecordReplay rr;
    // Kind 1 stands for a run without a card image; the log words it that way instead of printing
    // a digest.
    PadSessionConfig cfg = config(CardIdentity{1, {}});
    cfg.recordPath = "out/session.pad";
    rr.configure(cfg);
    EXPECT_TRUE(log.contains("recording -> out/session.pad (phase-keyed v1, card no card image)"));
    // Rotation belongs to the default sink; a sink named by path is written where it was asked
    // for.
    EXPECT_FALSE(log.contains("prev rotated"));
    const std::uint16_t masks[] = {kA, kA, kLive, kB, kB, kB};
    for (std::uint16_t m : masks)
        EXPECT_EQ(rr.service(kU, m), m);
    EXPECT_EQ(rr.totalFrames(), 6u);
    // The index is that of the last serviced frame, counted from 0, so it is one less than the
    // total.
    EXPECT_EQ(rr.frameIndex(), 5u);
    // The file is compared while rr is still alive, so the frames must already be on disk without
    // waiting for a close.
    EXPECT_EQ(get("out/session.pad"), rr.recording().encode());
    EXPECT_EQ(rr.cardImage(), (Bytes{1, 2, 3}));
}

TEST_F(PadRecordReplayTest, SinkThatCannotOpenLeavesRecordingInMemory) {
    // A plain file where a directory is needed makes the open fail whatever rights the test runs
    // with.
    put("blocker", {'x'});
    LogCapture log;
    PadRecordReplay rr;
    PadSessionConfig cfg = config();
    cfg.recordPath = "blocker/session.pad";
    rr.configure(cfg);
    EXPECT_TRUE(log.contains("recording sink NOT opened: cannot create the directory for blocker/session.pad"));
    EXPECT_FALSE(rr.hasSink());
    rr.service(kU, kA);
    EXPECT_EQ(rr.totalFrames(), 1u);
}

// The window and the valid replay file would otherwise give a sink and recorded input; hostOnly
// overrides both.
TEST_F(PadRecordReplayTest, HostOnlyScreenTakesLiveInputOnly) {
    recordingFile("r.pad", 4);
    LogCapture log;
    PadRecordReplay rr;
    PadSessionConfig cfg = config();
    cfg.hostOnly = true;
    cfg.shown = true;
    cfg.replayPath = "r.pad";
    rr.configure(cfg);
    EXPECT_EQ(log.count("live input only: no recording sink, no replay, no resume (host-only screen)"), 1u);
    EXPECT_FALSE(rr.hasSink());
    EXPECT_EQ(rr.replay(), nullptr);
    // Not even the sink's folder is created.
    EXPECT_FALSE(fs::exists("scratch"));
    EXPECT_EQ(rr.service(kU, kLive), kLive);
    // The frame is still kept in the recording in memory.
    EXPECT_EQ(rr.totalFrames(), 1u);
}

TEST_F(PadRecordReplayTest, ReplayDrivesThePadThenLetsGo) {
    recordingFile("r.pad", 4);
    LogCapture log;
    PadRecordReplay rr;
    PadSessionConfig cfg = config();
    cfg.replayPath = "r.pad";
    rr.configure(cfg);
    EXPECT_TRUE(log.contains("replaying 4 frame(s) in 1 UNKEYED (absolute from boot) segment(s) <- r.pad"));
    // A plain replay runs at normal pace; fast-forward belongs to a resume.
    EXPECT_FALSE(rr.fastForwarding());
    std::vector<std::uint16_t> got;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(rr.replayPending());
        got.push_back(rr.service(kU, kLive));
    }
    EXPECT_EQ(got, (std::vector<std::uint16_t>{kA, kA, kB, kB}));
    // Pending turns false once the fourth recorded frame has been served, not at the first live
    // frame after it.
    EXPECT_FALSE(rr.replayPending());
    // This fifth, live frame is recorded as well, so the comparison below encodes the first 4
    // frames only.
    EXPECT_EQ(rr.service(kU, kLive), kLive);
    EXPECT_FALSE(log.contains("RESUME handed over"));
    // What was replayed is recorded too.
    EXPECT_EQ(rr.recording().encode(4), get("r.pad"));
}

TEST_F(PadRecordReplayTest, ResumeFastForwardsThenHandsOver) {
    recordingFile("r.pad", 3);
    LogCapture log;
    PadRecordReplay rr;
    // A different card refuses a replay, but a resume reports the mismatch and carries on.
    PadSessionConfig cfg = config(card(7)); // the session saved to its card since
    cfg.resumePath = "r.pad";
    cfg.recordPath = "again.pad";
    rr.configure(cfg);
    EXPECT_TRUE(log.contains("resume: r.pad was recorded against card sha256 0101"));
    EXPECT_TRUE(log.contains("RESUMING from 3 frame(s) in 1 UNKEYED (absolute from boot) segment(s) <- r.pad (fast-"
                             "forward: unpaced, muted, FMVs uncapped — control is handed over when the recording "
                             "runs out)"));
    std::vector<std::uint16_t> got;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rr.fastForwarding()) << i;
        got.push_back(rr.service(kU, kLive));
    }
    // Fast-forward ends with the third and last recorded frame, while the hand-over line waits for
    // the next service() call.
    EXPECT_FALSE(rr.fastForwarding());
    EXPECT_FALSE(log.contains("RESUME handed over"));
    EXPECT_EQ(rr.service(kU, kLive), kLive);
    // Frames count from 0, so frame 3 is the fourth one and the first with live input.
    EXPECT_EQ(log.count("RESUME handed over at pad frame 3 — real-time pacing, sound and control are yours. This "
                        "session keeps recording, so you can resume from here too"),
              1u);
    EXPECT_EQ(rr.service(kU, kB), kB);
    EXPECT_EQ(log.count("RESUME handed over"), 1u);
    EXPECT_EQ(got, (std::vector<std::uint16_t>{kA, kB, kB}));
    // The new session's sink resumes the old route and what followed.
    const DecodedPadRecording again = PadRecording::decode(get("again.pad"));
    ASSERT_TRUE(again.ok) << again.error;
    // The recorded A B B becomes the runs A 1 and B 2, then come the live Up and B. The last B is
    // a run of its own because Up separates it from the recorded ones.
    EXPECT_EQ(again.recording.segments()[0].runs, (std::vector<PadRun>{{kA, 1}, {kB, 2}, {kLive, 1}, {kB, 1}}));
    // The new file carries this run's card, not the card(1) of the recording it resumed from.
    EXPECT_EQ(again.recording.identity(), card(7));
}

TEST_F(PadRecordReplayTest, TheReplayIsReadBeforeTheSinkReplacesIt) {
    struct Case {
        const char* name;
        std::string record;
        std::string replay;
        std::string resume;
    };
    // In both cases opening the sink disturbs the source: the first is moved away by the rotation,
    // the second is overwritten in place.
    const Case cases[] = {
        {"resume from the last session's default sink", "", "", PadRecordReplay::kDefaultSink},
        {"record over the file being replayed", "same.pad", "same.pad", ""},
    };
    for (const Case& c : cases) {
        fs::remove_all("scratch");
        fs::create_directories("scratch/bin");
        const std::string source = c.resume.empty() ? c.replay : c.resume;
        recordingFile(source, 4);
        const Bytes before = get(source);
        LogCapture log;
        PadRecordReplay rr;
        PadSessionConfig cfg = config();
        cfg.recordPath = c.record;
        cfg.replayPath = c.replay;
        cfg.resumePath = c.resume;
        cfg.shown = true;
        rr.configure(cfg);
        EXPECT_TRUE(rr.hasSink()) << c.name;
        EXPECT_TRUE(log.contains("frame(s) in 1 UNKEYED (absolute from boot) segment(s) <- " + source)) << c.name;
        // Getting A back proves that the frames were loaded before the sink took over the path.
        EXPECT_EQ(rr.service(kU, kLive), kA) << c.name;
        // Only the default sink rotates, so only the resume case finds the old session again,
        // unchanged, in the first rotated file.
        if (!c.resume.empty()) {
            EXPECT_EQ(get(PadRecordReplay::rotatedSink(1)), before) << c.name;
        }
    }
}

// A refused file leaves the run on live input from the first frame, still recording. A file
// without a known card is only warned about, since there is nothing to compare.
TEST_F(PadRecordReplayTest, RefusedReplaysAndResumes) {
    recordingFile("keyed.pad", 2, 0x40);
    recordingFile("other-card.pad", 2, kU, card(9));
    recordingFile("no-card.pad", 2, kU, CardIdentity{});
    put("bad.pad", {'P', 'S', 'X'});
    // Kind 0 means the card was not recorded and kind 1 that there was no card image. The stray
    // 0x5A digest must change neither verdict nor appear as a card in the log.
    recordingFileWithDigestBytes("unknown-card-bytes.pad", 2, 0, 0x5A);
    recordingFileWithDigestBytes("no-image-bytes.pad", 2, 1, 0x5A);
    struct Case {
        const char* name;
        std::string replay;
        std::string resume;
        std::vector<std::string> lines;
        bool replays; // the first frame comes from the recording
    };
    // The same kind-1 file appears twice: as a replay it is refused for the card mismatch, as a
    // resume it is accepted with a notice.
    const Case cases[] = {
        {"missing resume", "", "missing.pad",
         {"resume REFUSED: ",
          "ZENTRIX_PAD_RESUME=missing.pad produced no replay — this run starts from BOOT with no replayed input. Not "
          "fast-forwarding"},
         false},
        {"malformed replay", "bad.pad", "", {"replay REFUSED: bad.pad: not a phase-keyed pad recording"}, false},
        {"other card", "other-card.pad", "",
         {"replay REFUSED: other-card.pad was recorded against card sha256 0909",
          "this run's card is sha256 0101", "Point ZENTRIX_CARD at a copy of the recorded card, or re-record"},
         false},
        {"no card recorded", "no-card.pad", "",
         {"replay no-card.pad does not record which memory card it started from (a migrated raw recording); a route "
          "that branches on the card's contents may not follow it"},
         true},
        {"no card recorded, with digest bytes", "unknown-card-bytes.pad", "",
         {"replay unknown-card-bytes.pad does not record which memory card it started from"},
         true},
        {"no card image recorded", "no-image-bytes.pad", "",
         {"replay REFUSED: no-image-bytes.pad was recorded against card no card image, this run's card is sha256 0101"},
         false},
        {"no card image recorded, resumed", "", "no-image-bytes.pad",
         {"resume: no-image-bytes.pad was recorded against card no card image, this run's card is sha256 0101",
          "RESUMING from 2 frame(s)"},
         true},
        {"keyed for a title without phases", "keyed.pad", "",
         {"replay REFUSED: the recording is phase-keyed but this title declares no input phase "
          "(GameRuntime::inputPhase), so no segment could ever be matched"},
         false},
        {"both set", "other-card.pad", "no-card.pad",
         {"both ZENTRIX_PAD_RESUME and ZENTRIX_PAD_REPLAY are set — using RESUME (no-card.pad) and IGNORING REPLAY "
          "(other-card.pad); they are two different intentions",
          "RESUMING from 2 frame(s)"},
         true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        PadRecordReplay rr;
        PadSessionConfig cfg = config();
        cfg.replayPath = c.replay;
        cfg.resumePath = c.resume;
        cfg.shown = true; // a replay path keeps the default sink away; a resume path alone does not
        // A case with only a resume path would open the default sink, so "0" turns it off. With
        // both paths set nothing is turned off, and the replay path, though ignored, must still
        // keep the sink away.
        cfg.recordPath = c.replay.empty() ? "0" : "";
        rr.configure(cfg);
        EXPECT_FALSE(rr.hasSink()) << c.name;
        // One frame is enough to tell the source: a two-frame file starts with A, and live input
        // is Up.
        EXPECT_EQ(rr.service(kU, kLive), c.replays ? kA : kLive) << c.name;
        for (const std::string& line : c.lines)
            EXPECT_EQ(log.count(line), 1u) << c.name << ": " << line;
        // The notice about both paths must appear in the one case that sets both and nowhere else.
        EXPECT_EQ(log.count("both ZENTRIX_PAD_RESUME"), c.replay.empty() || c.resume.empty() ? 0u : 1u) << c.name;
        if (!c.replays) {
            EXPECT_FALSE(rr.fastForwarding()) << c.name;
        }
        EXPECT_EQ(rr.totalFrames(), 1u) << c.name;
        // The recording holds the mask that was handed out, not the live one that was passed in.
        EXPECT_EQ(rr.recording().segments()[0].runs[0].mask, c.replays ? kA : kLive) << c.name;
    }
}

TEST_F(PadRecordReplayTest, SaveRecordingCutsTheSession) {
    PadRecordReplay rr;
    EXPECT_FALSE(rr.saveRecording("early.pad", 0)); // nothing configured or recorded
    rr.configure(config());
    // A configured session without frames is refused as well, and no file is created for it.
    EXPECT_FALSE(rr.saveRecording("empty.pad", 0));
    EXPECT_FALSE(fs::exists("empty.pad"));
    for (std::uint16_t m : {kA, kA, kB})
        rr.service(kU, m);
    // A null path is answered with false even though there are frames to save.
    EXPECT_FALSE(rr.saveRecording(nullptr, 0));

    struct Case {
        std::uint64_t frames;
        std::uint64_t saved;
    };
    // A count of 0 saves the whole session, and one past the end, such as 100, is cut to the 3
    // frames there are.
    for (const Case c : {Case{0, 3}, Case{2, 2}, Case{100, 3}}) {
        const std::string path = "cuts/" + std::to_string(c.frames) + ".pad";
        // The cuts folder does not exist before the first save, so saving has to create it.
        ASSERT_TRUE(rr.saveRecording(path.c_str(), c.frames)) << c.frames;
        const DecodedPadRecording d = PadRecording::decode(get(path));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.recording.frames(), c.saved) << c.frames;
        EXPECT_EQ(d.recording.identity(), card(1));
    }
    // A save over a directory fails with one line and leaves it alone.
    fs::create_directory("taken");
    LogCapture log(tallow::Level::error);
    EXPECT_FALSE(rr.saveRecording("taken", 0));
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(fs::is_directory("taken"));
}

TEST_F(PadRecordReplayTest, AFailedSaveLeavesTheFileItWouldReplace) {
    // A file-size limit below the new recording stands in for a full disk. A save written in place would
    // have cut the earlier recording down and then removed it; the earlier one must stay whole.
    const std::string earlier = recordingFile("kept.pad", 6, kU, card(4));
    // Six frames on card 4 differ from the child's four frames on card 1, so an overwrite could
    // not pass for the old file.
    const Bytes before = get(earlier);
    // The size limit applies to a whole process, so a child takes it and the parent can still
    // write and check files freely.
    const ChildOutcome outcome = runInChild([&] {
        PadRecordReplay rr;
        rr.configure(config());
        for (std::uint16_t m : {kA, kB, kA, kB})
            rr.service(kU, m);
        // Set after the frames are serviced, so that it is the save that runs into it.
        const zentrix::test::FileSizeLimit limit(60); // the header and the phase record, not the first run
        // _Exit leaves at once, without running destructors or the parent's test code. A save that
        // wrongly succeeds gives status 100, the expected refusal gives 0.
        std::_Exit(rr.saveRecording(earlier.c_str(), 0) ? 100 : 0);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    // The failure is reported in exactly one line on stderr.
    EXPECT_EQ(std::count(outcome.stderr_text.begin(), outcome.stderr_text.end(), '\n'), 1) << outcome.stderr_text;
    EXPECT_EQ(get(earlier), before);
    // No temporary is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("."))
        ++entries;
    // The one entry is kept.pad; a leftover temporary file would make it two.
    EXPECT_EQ(entries, 1);
}

} // namespace
