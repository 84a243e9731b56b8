// Phase replay: segments delivered while the game is in their phase, neutral waits with their patience,
// segments closed by a phase change, neutral-only segments passed over, and the lines that say so.
#include "psx/input/phase_replay.h"

#include "log_capture.h"
#include "pad_masks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace psx::input;
using zentrix::test::LogCapture;

// Pad bits are active low, so all ones means no button is held; the replay also hands out this
// value while it waits for a phase.
constexpr std::uint16_t kN = 0xFFFF;

struct Seg {
    std::uint64_t phase;
    std::vector<PadRun> runs;
};

// Frames are appended one by one, so a segment begins where the phase changes between frames, not
// where the list says so. A run of 0 frames adds nothing.
PadRecording recordingOf(const std::vector<Seg>& segments) {
    PadRecording recording;
    for (const Seg& s : segments)
        for (const PadRun& run : s.runs)
            for (std::uint32_t i = 0; i < run.frames; ++i)
                recording.append({s.phase, run.mask});
    return recording;
}

// Two unkeyed segments in a row cannot come from append, only from a file written by other means.
PadRecording decoded(const std::vector<Seg>& segments) {
    // Writes the encoded form directly, header first and a phase mark before each segment's runs,
    // so two kU segments stay apart.
    psx::platform::BlobWriter out;
    PadRecording::putHeader(out, CardIdentity{});
    for (const Seg& s : segments) {
        PadRecording::putPhase(out, s.phase);
        for (const PadRun& run : s.runs)
            PadRecording::putRun(out, run);
    }
    DecodedPadRecording d = PadRecording::decode(out.take());
    // EXPECT and not ASSERT, because gtest's fatal checks can only be used in a function returning
    // void.
    EXPECT_TRUE(d.ok) << d.error;
    return std::move(d.recording);
}

// One call of next stands for one frame, and the replay keeps its place between calls, so the
// phases must be given in frame order.
std::vector<std::optional<std::uint16_t>> play(PhaseReplay& replay, const std::vector<std::uint64_t>& phases) {
    std::vector<std::optional<std::uint16_t>> out;
    for (std::uint64_t p : phases)
        out.push_back(replay.next(p));
    return out;
}

using Masks = std::vector<std::optional<std::uint16_t>>;

TEST(PhaseReplay, UnkeyedSegmentFollowsFramesFromBootWhateverThePhase) {
    LogCapture log;
    PhaseReplay replay(recordingOf({{kU, {{kA, 2}, {kN, 1}, {kB, 2}}}}));
    EXPECT_TRUE(replay.playing());
    // The 2 + 1 + 2 recorded frames come out in order under five different phases. The fifth call
    // already completes the replay; no further call is needed to notice the end.
    const Masks got = play(replay, {5, 9, kU, 0, 7});
    EXPECT_EQ(got, (Masks{kA, kA, kN, kB, kB}));
    EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
    EXPECT_EQ(log.count("replay COMPLETE: all 1 segment(s) consumed, 5 of 5 recorded frame(s) delivered"), 1u);
    EXPECT_EQ(replay.next(5), std::nullopt);
    EXPECT_EQ(replay.next(kU), std::nullopt);
}

TEST(PhaseReplay, WaitsNeutralForTheNextPhaseThenEntersIt) {
    LogCapture log;
    PhaseReplay replay(recordingOf({{1, {{kA, 2}}}, {2, {{kB, 1}}}}));
    // Calls 1 and 2 use up segment 1, calls 3 and 4 still see phase 1 and get neutral, and call 5
    // gets the first frame of phase 2 at once.
    const Masks got = play(replay, {1, 1, 1, 1, 2});
    EXPECT_EQ(got, (Masks{kA, kA, kN, kN, kB}));
    EXPECT_EQ(log.count("never delivered"), 0u); // p1 closed with all its frames delivered
    EXPECT_EQ(log.count("entered phase 0x2 (segment 2 of 2) after holding neutral input for 2 frame(s)"), 1u);
    EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
    EXPECT_EQ(log.count("replay COMPLETE: all 2 segment(s) consumed, 3 of 3 recorded frame(s) delivered"), 1u);
}

TEST(PhaseReplay, LeavingAPhaseEarlyCountsOnlyUndeliveredPresses) {
    LogCapture log(tallow::Level::warn);
    // Segment 1: 1 press, 3 neutral, 2 presses; the game leaves after 2 frames.
    PhaseReplay replay(recordingOf({{1, {{kA, 1}, {kN, 3}, {kB, 2}}}, {2, {{kA, 1}}}}));
    // kA and one neutral frame are delivered, which leaves two neutral and two kB frames of the
    // six. Only the kB frames are reported, since a lost neutral frame loses no input.
    const Masks got = play(replay, {1, 1, 2});
    EXPECT_EQ(got, (Masks{kA, kN, kA}));
    EXPECT_EQ(log.count("phase 0x1 (segment 1 of 2) ended after 2 of 6 recorded frame(s); 2 recorded frame(s) "
                        "holding a button were never delivered"),
              1u);
}

TEST(PhaseReplay, NeutralOnlySegmentsArePassedOver) {
    LogCapture log;
    PhaseReplay replay(recordingOf({{1, {{kN, 4}}}, {2, {{kA, 2}}}}));
    EXPECT_EQ(replay.findNeutralPath(2), std::optional<std::uint64_t>(1));
    const Masks got = play(replay, {2, 2});
    EXPECT_EQ(got, (Masks{kA, kA}));
    EXPECT_EQ(log.count("1 neutral-only segment(s) before segment 2 were never observed; they held no input, so "
                        "nothing recorded was lost"),
              1u);
    EXPECT_EQ(log.count("entered phase"), 0u); // no neutral frames were given first
    EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
}

TEST(PhaseReplay, PatienceRunsOutIntoAStall) {
    struct Case {
        const char* name;
        PadRecording recording;
        std::uint64_t live;
        std::uint32_t patience;
        std::size_t delivered;
        std::string stall;
    };
    // Not const, because each recording is moved into its replay. In the second case the unkeyed
    // segment after the first is not entered; in the third the live phase matches segment 2, but
    // segment 1 holds a press and may not be passed over.
    Case cases[] = {
        {"never reaches the phase", recordingOf({{1, {{kA, 2}}}}), 2, PhaseReplay::kDefaultPatience, 0,
         "replay STALLED at segment 1 of 1: the recording expects phase 0x1 (2 recorded frame(s), 0 delivered) but "
         "the game has been in phase 0x2 for 3600 frame(s). The replay stops driving the pad here, so nothing after "
         "this point follows the recording"},
        {"two unkeyed segments", decoded({{kU, {{kA, 1}}}, {kU, {{kB, 1}}}}), 4, 10, 1,
         "replay STALLED at segment 1 of 2: the recording had finished phase unkeyed (1 recorded frame(s), 1 "
         "delivered) but the game has been in phase 0x4 for 10 frame(s)."},
        {"input segment blocks the scan", recordingOf({{1, {{kA, 1}}}, {2, {{kB, 1}}}}), 2, 5, 0,
         "replay STALLED at segment 1 of 2: the recording expects phase 0x1"},
    };
    for (Case& c : cases) {
        LogCapture log;
        PhaseReplay replay(std::move(c.recording), c.patience);
        std::vector<std::uint16_t> given;
        std::optional<std::uint16_t> m;
        // The live phase never changes, so the loop runs until the stall: the second case gives 1
        // recorded and 10 neutral frames, and the twelfth call returns nothing.
        while ((m = replay.next(c.live)))
            given.push_back(*m);
        const std::vector<std::uint16_t> delivered(given.begin(), given.begin() + c.delivered);
        EXPECT_EQ(given.size(), c.delivered + c.patience) << c.name;
        for (std::size_t i = c.delivered; i < given.size(); ++i)
            ASSERT_EQ(given[i], kN) << c.name << " frame " << i;
        EXPECT_EQ(replay.state(), PhaseReplay::State::stalled) << c.name;
        EXPECT_EQ(log.count(c.stall), 1u) << c.name;
        EXPECT_EQ(replay.next(c.live), std::nullopt) << c.name;
    }
}

TEST(PhaseReplay, TheLastPhaseEndingCompletesTheReplay) {
    LogCapture log;
    PhaseReplay replay(recordingOf({{1, {{kA, 1}, {kN, 2}}}}));
    // Phase 3 ends the last segment after one of its three frames. With no segment left to wait
    // for, that same call returns nothing instead of neutral. The two lost frames were neutral, so
    // no loss is logged.
    const Masks got = play(replay, {1, 3});
    EXPECT_EQ(got, (Masks{kA, std::nullopt}));
    EXPECT_EQ(log.count("replay COMPLETE: the last phase ended; 1 of 3 recorded frame(s) delivered"), 1u);
    EXPECT_EQ(log.count("never delivered"), 0u);
}

TEST(PhaseReplay, PatienceIsCountedFromTheLastEntry) {
    // After the segment's frames, the wait for the game to leave its phase and the wait for the next
    // phase share one budget.
    PhaseReplay replay(recordingOf({{1, {{kA, 1}}}, {2, {{kB, 1}}}}), 3);
    // Calls 2 and 3 wait in phase 1 and call 4 in phase 3, which spends the patience of 3. If
    // leaving phase 1 renewed it, call 5 would still get neutral.
    const Masks got = play(replay, {1, 1, 1, 3, 3});
    EXPECT_EQ(got, (Masks{kA, kN, kN, kN, std::nullopt}));
    EXPECT_EQ(replay.state(), PhaseReplay::State::stalled);
}

TEST(PhaseReplay, EmptyRecordingIsCompleteAtOnce) {
    // With no segments the replay is over at construction, before the first next.
    PhaseReplay replay{PadRecording{}};
    EXPECT_FALSE(replay.playing());
    EXPECT_EQ(replay.next(kU), std::nullopt);
}

} // namespace
