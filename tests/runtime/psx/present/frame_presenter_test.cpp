// The frame presenter on a machine with no render device: the five slots, the three drawing records and
// the undrawn writes, which record is shown for a rectangle, continuity across gaps and incomplete
// records, one present scheduled per commit, and the state payload with its refusals.
#include "psx/game/game.h"
#include "psx/present/frame_presenter.h"

#include "fake_devices.h"
#include "log_capture.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace zentrix::test {
namespace {

using psx::frame::FramePresenter;
using psx::gpu::RecordRect;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::VramFill;
using psx::present::VramUpload;

class UnpacedRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    std::optional<double> presentDeadline(Core&, psx::frame::FieldCadence) override { return std::nullopt; }
};

// The displayed buffer: 320x240 at (0, 0).
constexpr RecordRect kShown{0, 0, 320, 240};

DrawPrimitive drawInto(RecordRect area) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.drawState.areaX0 = area.x0;
    p.drawState.areaY0 = area.y0;
    p.drawState.areaX1 = area.x1 - 1;
    p.drawState.areaY1 = area.y1 - 1;
    p.vertices[1].x = 10;
    p.vertices[2].y = 10;
    return p;
}

class FramePresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetFakeDevices();
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        game->presenter.host.completed = [](psx::present::PresentCompletion) {};
    }
    FramePresenter& fp() { return game->framePresenter; }

    // Seals a record of the given entries into a free slot and commits it.
    FrameRecord& commit(std::uint64_t sequence, std::vector<psx::present::RecordEntry> entries, bool complete = true) {
        FrameRecord& r = fp().freeSlot();
        r.reset(sequence, true);
        for (const auto& e : entries)
            r.append(e);
        r.complete = complete;
        fp().commitSealed(game->core, r, 1);
        return r;
    }

    UnpacedRuntime runtime;
    std::unique_ptr<Game> game;
};

TEST_F(FramePresenterTest, DrawingRecordsStayHeldAcrossRecordsThatDrawNothing) {
    const DrawPrimitive draw = drawInto(kShown);
    commit(1, {draw});
    EXPECT_FALSE(fp().drawn[2].continuous) << "the first record follows no earlier one";
    commit(2, {draw});
    commit(3, {draw});
    EXPECT_TRUE(fp().drawn[2].continuous);
    commit(4, {});
    commit(5, {}, false); // incomplete
    commit(6, {});
    commit(8, {}); // 7 skipped
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(fp().drawn[i].record, nullptr);
        EXPECT_EQ(fp().drawn[i].record->sequence, std::uint64_t(i + 1));
    }
    commit(9, {draw});
    EXPECT_EQ(fp().drawn[2].record->sequence, 9u);
    EXPECT_FALSE(fp().drawn[2].continuous) << "a gap and an incomplete record lie between";
    commit(10, {draw});
    EXPECT_TRUE(fp().drawn[2].continuous) << "the break is carried to one drawing record only";
    EXPECT_TRUE(fp().continuesTo(9, 10));
    EXPECT_FALSE(fp().continuesTo(3, 10));
    EXPECT_FALSE(fp().continuesTo(10, 10));
    EXPECT_EQ(fp().cutBetween(1, 10), std::nullopt);
    EXPECT_EQ(fp().commitCount, 9u);
    EXPECT_EQ(game->presenter.builds, 9u) << "one build and one present per commit";
    EXPECT_FALSE(game->presenter.scheduled.has_value()) << "no deadline: shown at once";
}

TEST_F(FramePresenterTest, FiveSlotsServeEveryCommit) {
    std::set<const FrameRecord*> used;
    for (std::uint64_t s = 1; s <= 40; ++s) {
        const FrameRecord& r = commit(s, s % 3 == 0 ? std::vector<psx::present::RecordEntry>{} : std::vector<psx::present::RecordEntry>{drawInto(kShown)});
        used.insert(&r);
    }
    EXPECT_LE(used.size(), 5u);
    EXPECT_EQ(fp().heldRecords().size(), 3u);
}

TEST_F(FramePresenterTest, UndrawnWrites) {
    const VramFill fill{0, 0, 64, 64, 0, -1};
    // With no drawing record held, nothing is kept.
    commit(1, {fill});
    EXPECT_TRUE(fp().undrawn.empty());
    commit(2, {drawInto(kShown), fill});
    EXPECT_TRUE(fp().undrawn.empty()) << "a drawing record's writes are covered by its own entry";
    commit(3, {fill, fill});
    ASSERT_EQ(fp().undrawn.size(), 1u) << "one rectangle twice is one write";
    commit(4, {fill, VramFill{100, 0, 8, 8, 0, -1}});
    ASSERT_EQ(fp().undrawn.size(), 2u);
    EXPECT_EQ(fp().undrawn[0].sequence, 4u) << "the newer sequence";
    EXPECT_EQ(fp().undrawn[1].rect.x0, 100);
}

TEST_F(FramePresenterTest, TheShownRecordIsTheLatestDrawingUnlessOverwritten) {
    commit(1, {drawInto(kShown)});
    commit(2, {drawInto(RecordRect{320, 0, 640, 240})}); // the other buffer
    ASSERT_NE(fp().shownRecord(kShown), nullptr);
    EXPECT_EQ(fp().shownRecord(kShown)->record->sequence, 1u);
    commit(3, {VramUpload{400, 0, 16, 16, false, false, 0, 0}});
    EXPECT_NE(fp().shownRecord(kShown), nullptr) << "a write beside the rectangle";
    commit(4, {VramFill{300, 200, 40, 40, 0, -1}});
    EXPECT_EQ(fp().shownRecord(kShown), nullptr) << "a later write covers part of it";
    EXPECT_EQ(fp().shownRecord(RecordRect{0, 0, 100, 100}), nullptr) << "no drawing area spans that width";
}

TEST_F(FramePresenterTest, StateRoundTripAndRefusals) {
    std::string error;
    psx::platform::BlobWriter none;
    EXPECT_FALSE(fp().save(none, error));
    EXPECT_EQ(error, "presenter: no record committed yet");
    EXPECT_TRUE(none.take().empty());

    commit(1, {drawInto(kShown)});
    commit(2, {drawInto(kShown)});
    commit(3, {drawInto(kShown)});
    psx::platform::BlobWriter afterDraw;
    ASSERT_TRUE(fp().save(afterDraw, error)) << error;
    const std::vector<std::uint8_t> drawState = afterDraw.take();
    EXPECT_EQ(drawState[0], 2u) << "the newest two drawing records";

    commit(4, {VramFill{0, 0, 8, 8, 0, -1}});
    psx::platform::BlobWriter afterFill;
    ASSERT_TRUE(fp().save(afterFill, error));
    const std::vector<std::uint8_t> fillState = afterFill.take();

    FramePresenter loaded;
    psx::platform::BlobReader r1(drawState);
    ASSERT_TRUE(loaded.load(r1, error)) << error;
    EXPECT_EQ(loaded.drawn[0].record, nullptr);
    EXPECT_EQ(loaded.drawn[1].record->sequence, 2u);
    EXPECT_EQ(loaded.currentRecord(), loaded.drawn[2].record) << "field 3 said the current record is held";
    EXPECT_EQ(loaded.lastSealed, 3u);

    psx::platform::BlobReader r2(fillState);
    ASSERT_TRUE(loaded.load(r2, error)) << error;
    EXPECT_EQ(loaded.currentRecord()->sequence, 4u);
    EXPECT_EQ(loaded.drawn[2].record->sequence, 3u);
    EXPECT_EQ(loaded.undrawn.size(), 1u);
    EXPECT_EQ(loaded.heldRecords().size(), 3u);
    psx::platform::BlobWriter again;
    ASSERT_TRUE(loaded.save(again, error));
    EXPECT_EQ(again.take(), fillState) << "a loaded state saves to the same bytes";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "presenter: its drawing record count does not decode"},
        {"three held", {3}, "presenter: its drawing record count does not decode"},
        {"current held with none", {0, 1}, "presenter: the current record is held with no drawing record"},
        {"truncated", {2, 0, 1}, "presenter: its state is truncated"},
    };
    for (const Case& c : cases) {
        FramePresenter p;
        psx::platform::BlobReader r(c.bytes);
        std::string why;
        EXPECT_FALSE(p.load(r, why)) << c.name;
        EXPECT_EQ(why, c.error) << c.name;
    }
    // A payload cut anywhere is refused whole: the presenter that held the fill state keeps every record,
    // the undrawn write included, and saves to the same bytes.
    const std::size_t step = std::max<std::size_t>(1, fillState.size() / 300);
    for (std::size_t cut = 0; cut < fillState.size(); cut += step) {
        SCOPED_TRACE(cut);
        const std::vector<std::uint8_t> shorter(fillState.begin(),
                                                fillState.begin() + static_cast<std::ptrdiff_t>(cut));
        psx::platform::BlobReader r(shorter);
        std::string why;
        EXPECT_FALSE(loaded.load(r, why));
        EXPECT_FALSE(why.empty());
        ASSERT_EQ(loaded.undrawn.size(), 1u);
        psx::platform::BlobWriter kept;
        ASSERT_TRUE(loaded.save(kept, error));
        ASSERT_EQ(kept.take(), fillState);
    }

    // A count of undrawn writes the bytes cannot hold.
    std::vector<std::uint8_t> huge = drawState;
    huge[huge.size() - 4] = 0xFF;
    huge[huge.size() - 3] = 0xFF;
    FramePresenter p;
    psx::platform::BlobReader r(huge);
    EXPECT_FALSE(p.load(r, error));
    EXPECT_EQ(error, "presenter: its undrawn writes do not decode");
}

TEST_F(FramePresenterTest, CommitRequiresABoundGame) {
    EXPECT_DEATH(fp().commit(nullptr, 1), "FramePresenter::commit requires a bound Core/Game");
}

TEST_F(FramePresenterTest, CommitSealsTheGpusRecordInProgress) {
    game->core.gpuDevice().gp0(0x02000000u, {});
    game->core.gpuDevice().gp0(0x00000000u, {});
    game->core.gpuDevice().gp0(0x00100010u, {});
    fp().commit(&game->core, 1);
    ASSERT_NE(fp().currentRecord(), nullptr);
    EXPECT_EQ(fp().commitCount, 1u);
    EXPECT_EQ(game->presenter.builds, 1u);
}

} // namespace
} // namespace zentrix::test
