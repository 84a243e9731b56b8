// The stage warp over the game's state bytes: checkpoint counts from the game's pointer table, arming and
// replacing, and a warp applied at the next field (load or restart, the mode byte last) or dropped when the
// stage has ended meanwhile.
#include "debug/stage_warp.h"
#include "title_machine.h"

#include "log_capture.h"

#include <gtest/gtest.h>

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

TEST(StageWarp, APointerOutsideMainRamBelowTheTableHasNoCheckpointsAndNoCountPassesOneByte) {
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
        {"the whole text below the table", 0x80010000, 256},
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

} // namespace
