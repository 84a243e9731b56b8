// The stage warp over the game's state bytes: checkpoint counts from the game's pointer table, arming and
// replacing, and a warp applied at the next field (load or restart, the mode byte last) or dropped when the
// stage has ended meanwhile; in the synthetic title, an armed warp waits out the fields the frame driver
// shortens.
#include "debug/stage_warp.h"
#include "synthetic_title.h"
#include "title_machine.h"

#include "log_capture.h"

#include "media/music_cd.h"
#include "psx/debug/command_args.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "runtime/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using kr::StageWarp;

struct WarpMachine : kr_test::TitleMachine {
    void playing(std::uint8_t stage, std::uint8_t part) {
        w8(StageWarp::kMode, 6);
        w8(StageWarp::kSubMode, 0);
        w8(StageWarp::kStage, stage);
        w8(StageWarp::kPart, part);
        for (std::uint32_t a : {StageWarp::kModeAux, StageWarp::kPartAux, StageWarp::kCheckpointAux})
            w8(a, 0xEE);
    }
};

TEST(StageWarp, CheckpointCountsFromThePointerTable) {
    WarpMachine m;
    const std::uint32_t t = StageWarp::kCheckpointTable;
    m.w32(t + 0, t - 0x100);      // stage 0 part 0: up to stage 1 part 0
    m.w32(t + 4, 0);              // stage 0 part 1: none
    m.w32(t + 8, t - 0xC0);       // stage 1 part 0: up to stage 2 part 1
    m.w32(t + 20, t - 0x40);      // stage 2 part 1: the highest, up to the table
    m.w32(t + 100, 0x80010000);   // below every array: never an end
    EXPECT_EQ(StageWarp::checkpointCount(m.core(), 0, 0), 0x40u / 4);
    EXPECT_EQ(StageWarp::checkpointCount(m.core(), 0, 1), 0u);
    EXPECT_EQ(StageWarp::checkpointCount(m.core(), 1, 0), 0x80u / 4);
    EXPECT_EQ(StageWarp::checkpointCount(m.core(), 2, 1), 0x40u / 4);
}

// A pointer outside KSEG0 below the table would count past main RAM (or wrap); below the table the count is
// the array's whole length, one byte or more.
TEST(StageWarp, APointerOtherThanAKseg0AddressBelowTheTableHasNoCheckpoints) {
    const std::uint32_t t = StageWarp::kCheckpointTable;
    struct Case {
        const char* name;
        std::uint32_t pointer;
        std::uint32_t count;
    } const cases[] = {
        {"at the table", t, 0},
        {"just above the table", t + 4, 0},
        {"far above the table", 0xFFFFFFF0, 0},
        {"user segment", t & 0x1FFFFFFF, 0},
        {"scratchpad", 0x1F800000, 0},
        {"one entry below the table", t - 4, 1},
        {"256 entries below the table", t - 0x400, 256},
        {"257 entries below the table", t - 0x404, 257},
        {"the whole text below the table", 0x80010000, (t - 0x80010000) / 4},
        {"the start of KSEG0", 0x80000000, (t - 0x80000000) / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpMachine m;
        m.w32(t + 8, c.pointer);
        EXPECT_EQ(StageWarp::checkpointCount(m.core(), 1, 0), c.count);
    }
}

TEST(StageWarp, StageNamesAreDistinct) {
    const std::set<std::string_view> names(StageWarp::kStageNames.begin(), StageWarp::kStageNames.end());
    EXPECT_EQ(names.size(), 13u);
}

TEST(StageWarp, AppliedAtTheNextFieldAsALoadOrARestart) {
    struct Case {
        std::uint8_t stage, part;
        std::uint8_t mode;
    } cases[] = {{3, 1, 5}, {3, 0, 4}, {4, 1, 4}};
    for (const Case& c : cases) {
        WarpMachine m;
        m.playing(3, 1);
        zentrix::test::LogCapture log;
        StageWarp warp(m.core());
        EXPECT_EQ(warp.arm({8, 0, 0}), "ok: warp armed for stage 8 (Sunken Vault) part 0 checkpoint 0");
        warp.arm({c.stage, c.part, 0x107}); // the second arm replaces the first
        EXPECT_TRUE(warp.armed());
        EXPECT_EQ(m.r8(StageWarp::kMode), 6u) << "arming writes nothing";
        m.invalidations().calls.clear();
        warp.applyArmed(77);
        EXPECT_FALSE(warp.armed());
        EXPECT_EQ(m.r8(StageWarp::kStage), c.stage);
        EXPECT_EQ(m.r8(StageWarp::kPart), c.part);
        EXPECT_EQ(m.r8(StageWarp::kCheckpoint), 7u);
        for (std::uint32_t a : {StageWarp::kModeAux, StageWarp::kPartAux, StageWarp::kCheckpointAux, StageWarp::kSubMode})
            EXPECT_EQ(m.r8(a), 0u);
        EXPECT_EQ(m.r8(StageWarp::kMode), c.mode);
        ASSERT_EQ(m.invalidations().calls.size(), 8u);
        EXPECT_EQ(m.invalidations().calls.back().begin, StageWarp::kMode & 0x1FFFFF) << "the mode byte is last";
        for (const auto& call : m.invalidations().calls)
            EXPECT_EQ(call.source, psx::cpu::ExecutableWriteSource::mapped_store);
        EXPECT_EQ(log.count(tallow::format("stage {} ({}) part {} checkpoint 263 requested at f77", c.stage,
                                           StageWarp::stageName(c.stage), c.part)),
                  1u);
        warp.applyArmed(78);
        EXPECT_EQ(log.count("requested at f78"), 0u) << "applied once";
    }
}

TEST(StageWarp, DroppedWhenTheStageEndedBeforeTheField) {
    WarpMachine m;
    m.playing(2, 0);
    StageWarp warp(m.core());
    warp.applyArmed(5); // not armed: nothing
    warp.arm({1, 1, 1});
    m.w8(StageWarp::kSubMode, 3);
    zentrix::test::LogCapture log;
    warp.applyArmed(12);
    EXPECT_FALSE(warp.armed());
    EXPECT_EQ(log.count("kr-warp:error"), 1u);
    EXPECT_EQ(log.count("stage 1 part 1 dropped at f12: no stage is running"), 1u);
    EXPECT_EQ(m.r8(StageWarp::kStage), 2u);
    EXPECT_EQ(m.r8(StageWarp::kMode), 6u);
    EXPECT_FALSE(StageWarp::stageRunning(m.core()));
}

// Armed from the title's debug menu while a stage runs, the warp stays armed through every field that a
// music transaction, a movie cleanup or an update loop parked over budget shortens, and is applied at the
// start of the first field the driver steps normally.
TEST(StageWarpInTheTitle, AnArmedWarpWaitsForTheFirstNormalField) {
    namespace synthetic = zentrix::test::synthetic;
    constexpr auto kDebugger = psx::cpu::ExecutableWriteSource::debugger;
    struct Case {
        const char* name;
        // Makes the next field one the driver shortens.
        std::function<void(synthetic::SyntheticTitle&)> start;
        // After the first shortened field: ends a condition that nothing else would end (the cleanup begun
        // here has no task to finish it); the other conditions end by themselves.
        std::function<void(synthetic::SyntheticTitle&)> afterFirst;
    } const cases[] = {
        {"a music transaction waits for its fields",
         [](synthetic::SyntheticTitle& t) {
             t.core().mem_w32(kr::music_cd::kMusicActive, 2, kDebugger);
             t.core().mem_w32(kr::music_cd::kMachineState, 7, kDebugger);
             t.run(1);
         },
         [](synthetic::SyntheticTitle&) {}},
        {"a movie cleanup is under way",
         [](synthetic::SyntheticTitle& t) { kr::session(t.core()).movieCleanup.begin(); },
         [](synthetic::SyntheticTitle& t) { kr::session(t.core()).movieCleanup.reset(); }},
        {"the update loop is parked over budget",
         [](synthetic::SyntheticTitle& t) {
             t.core().mem_w32(synthetic::kSpinCount, 400'000, kDebugger);
             ASSERT_EQ(kr::session(t.core()).threads.open(synthetic::kSpinTask, 0x801F0000,
                                                          synthetic::kGlobalPointer),
                       0xff000001u);
             t.core().mem_w32(synthetic::kUpdateTaskHandle, 0xff000001, kDebugger);
             t.run(1);
             t.core().mem_w32(synthetic::kUpdateTaskHandle, 0, kDebugger);
         },
         [](synthetic::SyntheticTitle&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synthetic::SyntheticTitle title;
        ASSERT_TRUE(title.boot());
        title.run(2);
        Core& core = title.core();
        kr::Session& session = kr::session(core);
        const auto shortened = [&session] {
            return session.musicStream.pending() || session.movieCleanup.pending() ||
                   session.threads.updateParked;
        };
        core.mem_w32(StageWarp::kCheckpointTable + 8 * 3, StageWarp::kCheckpointTable - 8, kDebugger);
        core.mem_w8(StageWarp::kMode, StageWarp::kModeStage, kDebugger);
        core.mem_w8(StageWarp::kSubMode, 0, kDebugger);
        core.mem_w8(StageWarp::kStage, 2, kDebugger);
        c.start(title);
        ASSERT_TRUE(shortened());
        std::string reply;
        ASSERT_TRUE(
            title.game().runtime.debugMenu()->run(core, psx::debug::CommandArgs("warp 3/0/1"), reply));
        EXPECT_EQ(reply, "ok: warp armed for stage 3 (Aqueduct) part 0 checkpoint 1");

        int fields = 0;
        for (; shortened() && fields < 100; ++fields) {
            title.run(1);
            EXPECT_TRUE(session.stageWarp.armed()) << "field " << fields;
            EXPECT_EQ(core.mem_r8(StageWarp::kMode), StageWarp::kModeStage) << "field " << fields;
            if (fields == 0) c.afterFirst(title);
        }
        ASSERT_LT(fields, 100);
        zentrix::test::LogCapture log;
        title.run(1);
        EXPECT_FALSE(session.stageWarp.armed());
        EXPECT_EQ(core.mem_r8(StageWarp::kMode), StageWarp::kModeLoad);
        EXPECT_EQ(core.mem_r8(StageWarp::kStage), 3u);
        EXPECT_EQ(core.mem_r8(StageWarp::kCheckpoint), 1u);
        EXPECT_EQ(log.count("stage 3 (Aqueduct) part 0 checkpoint 1 requested at f"), 1u);
    }
}

} // namespace
