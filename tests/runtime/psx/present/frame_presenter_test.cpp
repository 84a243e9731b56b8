// The frame presenter on a machine with no render device: the five slots, the three drawing records and
// the undrawn writes, which record is shown for a rectangle, continuity across gaps and incomplete
// records, one build per commit shown at once, and the state payload with its refusals. And its interpolating
// route, through a title that declares in-between frames and a replay double: the pictures each commit
// schedules with their weights and notes, the counters, the verdict its in-between path consults, the
// journal's findings and the present dump.
#include "psx/game/game.h"
#include "psx/present/frame_presenter.h"
#include "psx/present/owner_journal.h"
#include "psx/present/replay_frame.h"
#include "tallow/cvar.h"

#include "log_capture.h"
#include "temp_dir.h"
#include "working_directory.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace zentrix::test {
namespace {

using psx::frame::FramePresenter;
using psx::gpu::RecordRect;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::VramFill;
using psx::present::VramUpload;

// With no deadline the presenter shows a picture inside the commit itself, so these tests can
// check the result right after it and never wait on a clock.
class UnpacedRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    std::optional<double> presentDeadline(Core&, psx::frame::FieldCadence) override { return std::nullopt; }
};

// The displayed buffer: 320x240 at (0, 0).
constexpr RecordRect kShown{0, 0, 320, 240};

// RecordRect ends are exclusive while the drawing area's are inclusive, hence the subtraction: x1
// = 320 becomes areaX1 = 319. The triangle (0, 0), (10, 0), (0, 10) makes the record count as a
// drawing one; what it covers does not matter, since the tests look at the area.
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
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        game->presenter.host.completed = [](psx::present::PresentCompletion) {};
    }
    FramePresenter& fp() { return game->framePresenter; }

    // Seals a record of the given entries into a free slot and commits it.
    FrameRecord& commit(std::uint64_t sequence, std::vector<psx::present::RecordEntry> entries, bool complete = true) {
        // The slot belongs to the presenter and is used again once nothing holds it, so the
        // returned reference is good for looking at now, not for keeping across many later
        // commits.
        FrameRecord& r = fp().freeSlot();
        r.reset(sequence, true);
        for (const auto& e : entries)
            r.append(e);
        // Set after the entries and before the commit, because the commit decides on continuity
        // from this flag.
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
    // The three places run from oldest to newest. Records 4, 5, 6 and 8 draw nothing, so none of
    // them pushes out 1, 2 or 3.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(fp().drawn[i].record, nullptr);
        EXPECT_EQ(fp().drawn[i].record->sequence, std::uint64_t(i + 1));
    }
    // The new drawing drops the oldest, leaving 2, 3 and 9; after the next commit the places hold
    // 3, 9 and 10.
    commit(9, {draw});
    EXPECT_EQ(fp().drawn[2].record->sequence, 9u);
    EXPECT_FALSE(fp().drawn[2].continuous) << "a gap and an incomplete record lie between";
    commit(10, {draw});
    EXPECT_TRUE(fp().drawn[2].continuous) << "the break is carried to one drawing record only";
    EXPECT_TRUE(fp().continuesTo(9, 10));
    // The break lies on record 9, between these two, so the chain from 3 to 10 fails although 9 to
    // 10 holds. A record does not continue to itself either.
    EXPECT_FALSE(fp().continuesTo(3, 10));
    EXPECT_FALSE(fp().continuesTo(10, 10));
    // Record 1 is no longer among the three held, so there is no answer to give, which is
    // different from answering that there was no cut.
    EXPECT_EQ(fp().cutBetween(1, 10), std::nullopt);
    // Sequences 1 to 6, 8, 9 and 10 make nine commits; the count follows commits and not sequence
    // numbers, so the skipped 7 does not show in it.
    EXPECT_EQ(fp().commitCount, 9u);
    EXPECT_EQ(game->presenter.builds, 9u) << "one build per commit";
    EXPECT_FALSE(game->presenter.scheduled.has_value()) << "no deadline: shown at once";
}

// Every third commit draws nothing, so the slots serve both drawing records and a current record
// that is not one of them. Counting distinct addresses shows that slots are reused rather than
// added.
TEST_F(FramePresenterTest, FiveSlotsServeEveryCommit) {
    std::set<const FrameRecord*> used;
    for (std::uint64_t s = 1; s <= 40; ++s) {
        const FrameRecord& r = commit(s, s % 3 == 0 ? std::vector<psx::present::RecordEntry>{} : std::vector<psx::present::RecordEntry>{drawInto(kShown)});
        used.insert(&r);
    }
    EXPECT_LE(used.size(), 5u);
    // Commit 40 draws, since 40 % 3 is 1, so the current record is itself one of the three drawing
    // records and adds no fourth.
    EXPECT_EQ(fp().heldRecords().size(), 3u);
}

TEST_F(FramePresenterTest, UndrawnWrites) {
    const VramFill fill{0, 0, 64, 64, 0, -1};
    // With no drawing record held, nothing is kept.
    commit(1, {fill});
    EXPECT_TRUE(fp().undrawn.empty());
    commit(2, {drawInto(kShown), fill});
    EXPECT_TRUE(fp().undrawn.empty()) << "a drawing record's writes are covered by its own entry";
    // Duplicates are found by rectangle: the second identical fill finds the first and adds no
    // entry.
    commit(3, {fill, fill});
    ASSERT_EQ(fp().undrawn.size(), 1u) << "one rectangle twice is one write";
    // The fill repeated from record 3 keeps its place and takes sequence 4, while the new
    // rectangle goes behind it. The sequence matters because a write hides a drawing only if it
    // came later.
    commit(4, {fill, VramFill{100, 0, 8, 8, 0, -1}});
    ASSERT_EQ(fp().undrawn.size(), 2u);
    EXPECT_EQ(fp().undrawn[0].sequence, 4u) << "the newer sequence";
    EXPECT_EQ(fp().undrawn[1].rect.x0, 100);
}

TEST_F(FramePresenterTest, TheShownRecordIsTheLatestDrawingUnlessOverwritten) {
    commit(1, {drawInto(kShown)});
    // The newest drawing goes to columns 320 to 639, which do not meet the displayed rectangle, so
    // the search has to go back to record 1.
    commit(2, {drawInto(RecordRect{320, 0, 640, 240})}); // the other buffer
    ASSERT_NE(fp().shownRecord(kShown), nullptr);
    EXPECT_EQ(fp().shownRecord(kShown)->record->sequence, 1u);
    // Columns 400 to 415 lie outside the displayed 0 to 319, so this later write leaves record 1
    // valid.
    commit(3, {VramUpload{400, 0, 16, 16, false, false, 0, 0}});
    EXPECT_NE(fp().shownRecord(kShown), nullptr) << "a write beside the rectangle";
    // The fill spans columns 300 to 339 and rows 200 to 239. The twenty columns it shares with the
    // displayed rectangle are enough to rule out the drawing.
    commit(4, {VramFill{300, 200, 40, 40, 0, -1}});
    EXPECT_EQ(fp().shownRecord(kShown), nullptr) << "a later write covers part of it";
    // The fill at column 300 does not reach this rectangle, so the null comes from the width
    // alone: a 320-wide drawing area is not taken for a 100-wide display, even though it contains
    // it.
    EXPECT_EQ(fp().shownRecord(RecordRect{0, 0, 100, 100}), nullptr) << "no drawing area spans that width";
}

TEST_F(FramePresenterTest, StateRoundTripAndRefusals) {
    std::string error;
    psx::platform::BlobWriter none;
    // With no commit there is nothing to save; the call fails with a reason and leaves the writer
    // empty, so no half payload can be stored.
    EXPECT_FALSE(fp().save(none, error));
    EXPECT_EQ(error, "presenter: no record committed yet");
    EXPECT_TRUE(none.take().empty());

    commit(1, {drawInto(kShown)});
    commit(2, {drawInto(kShown)});
    commit(3, {drawInto(kShown)});
    psx::platform::BlobWriter afterDraw;
    ASSERT_TRUE(fp().save(afterDraw, error)) << error;
    const std::vector<std::uint8_t> drawState = afterDraw.take();
    // The payload's first byte is the number of drawing records. Three are held at this point, but
    // only two go into the state.
    EXPECT_EQ(drawState[0], 2u) << "the newest two drawing records";

    // After this the current record is a fill and no longer one of the drawing records, so the
    // second payload has to carry it separately, together with one undrawn write.
    commit(4, {VramFill{0, 0, 8, 8, 0, -1}});
    psx::platform::BlobWriter afterFill;
    ASSERT_TRUE(fp().save(afterFill, error));
    const std::vector<std::uint8_t> fillState = afterFill.take();

    FramePresenter loaded;
    psx::platform::BlobReader r1(drawState);
    ASSERT_TRUE(loaded.load(r1, error)) << error;
    // Two loaded records fill the places from the newest end, 1 and 2, so the oldest place is
    // empty and code that walks the three must accept a null.
    EXPECT_EQ(loaded.drawn[0].record, nullptr);
    EXPECT_EQ(loaded.drawn[1].record->sequence, 2u);
    // The pointers are compared, not the contents: the current record must be the held one again
    // and not a second copy in another slot.
    EXPECT_EQ(loaded.currentRecord(), loaded.drawn[2].record) << "field 3 said the current record is held";
    EXPECT_EQ(loaded.lastSealed, 3u);

    psx::platform::BlobReader r2(fillState);
    // Loads over a presenter that already holds a state, so what the first payload left must be
    // replaced entirely.
    ASSERT_TRUE(loaded.load(r2, error)) << error;
    EXPECT_EQ(loaded.currentRecord()->sequence, 4u);
    EXPECT_EQ(loaded.drawn[2].record->sequence, 3u);
    EXPECT_EQ(loaded.undrawn.size(), 1u);
    // Two drawing records and the separate fill record.
    EXPECT_EQ(loaded.heldRecords().size(), 3u);
    psx::platform::BlobWriter again;
    ASSERT_TRUE(loaded.save(again, error));
    EXPECT_EQ(again.take(), fillState) << "a loaded state saves to the same bytes";

    // The second byte tells whether the current record is one of the drawing records, which
    // contradicts a count of 0 in {0, 1}. A count of 3 is more than a state ever carries, and {2,
    // 0, 1} announces two records and ends before them.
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
    // The step is at least 1, so a short payload is cut at every byte, while a long one is cut at
    // some hundreds of places. Cut 0 is the empty payload, and the full length is not tried.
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
        // Saving again compares the whole held state at once: had a refused load replaced even one
        // record before it failed, these bytes would differ.
        ASSERT_EQ(kept.take(), fillState);
    }

    // The count of undrawn writes: one larger than the bytes left does not decode; one no larger, but more
    // writes of 24 bytes than they hold, runs short.
    struct CountCase {
        // Two checks are told apart. With 24 bytes left, a count of 25 is refused by comparison
        // with the bytes, while 2 passes that test and fails later, as two writes need 48 bytes.
        std::uint32_t count;
        std::size_t bytesAfter;
        const char* error;
    } counts[] = {
        {0xFFFF, 0, "presenter: its undrawn writes do not decode"},
        {1, 0, "presenter: its undrawn writes do not decode"},
        {25, 24, "presenter: its undrawn writes do not decode"},
        {2, 24, "presenter: its state is truncated"},
        {24, 24, "presenter: its state is truncated"},
    };
    // The loop below overwrites the last four bytes as the count, so the payload must really end
    // with it; a field added behind it would make the cases test something else.
    ASSERT_EQ(std::vector<std::uint8_t>(drawState.end() - 4, drawState.end()), std::vector<std::uint8_t>(4, 0))
        << "the payload ends with a count of no undrawn writes";
    for (const CountCase& c : counts) {
        SCOPED_TRACE(c.count);
        std::vector<std::uint8_t> bytes = drawState;
        // The count is stored with its lowest byte first: 0xFFFF becomes FF FF 00 00.
        for (int i = 0; i < 4; ++i)
            bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.count >> (8 * i));
        bytes.resize(bytes.size() + c.bytesAfter, 0);
        FramePresenter p;
        psx::platform::BlobReader r(bytes);
        EXPECT_FALSE(p.load(r, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(FramePresenterTest, CommitRequiresABoundGame) {
    // A death test runs the statement in a child process, so the abort ends that process and the
    // test run goes on.
    EXPECT_DEATH(fp().commit(nullptr, 1), "FramePresenter::commit requires a bound Core/Game");
}

TEST_F(FramePresenterTest, CommitSealsTheGpusRecordInProgress) {
    // Three words form one fill command: the command with its colour, the corner (0, 0), and the
    // size, 0x00100010 for 16 by 16. The GPU records it by itself, so this test goes through
    // commit, which seals that record, and not through commitSealed with one made by hand.
    game->core.gpuDevice().gp0(0x02000000u, {});
    game->core.gpuDevice().gp0(0x00000000u, {});
    game->core.gpuDevice().gp0(0x00100010u, {});
    fp().commit(&game->core, 1);
    // A record that only fills draws nothing, yet it becomes the current record and still leads to
    // one build.
    ASSERT_NE(fp().currentRecord(), nullptr);
    EXPECT_EQ(fp().commitCount, 1u);
    EXPECT_EQ(game->presenter.builds, 1u);
}

// --- The interpolating route ------------------------------------------------------------------------

class NoSection : public psx::present::ReplaySection {
public:
    std::optional<std::uint32_t> redraw(Core&, psx::present::GuestRedraw&, float) const override { return std::nullopt; }
    bool ownsChain(std::uint32_t) const override { return false; }
    bool drawsLate() const override { return false; }
};

// A title's replay as the presenter sees it: every interval replayed (or none), each in-between asked for
// noted as (newer, older, position).
class ReplayDouble : public psx::present::ReplayFrame {
public:
    // The base class is given a reference to the section, so the section has to outlive the
    // double.
    explicit ReplayDouble(const NoSection& section) : ReplayFrame(section, {}, {}, nullptr) {}
    void sealed(Core&, std::uint64_t, bool) override {}
    bool replays(std::uint64_t) const override { return true; }
    bool covers(const Interval&) const override { return coversAll; }
    // Answers with the same picture object each time, so a returned pointer shows the latest
    // request only. The sequence 1000 + position lies far from the small numbers the tests commit,
    // so an in-between cannot be taken for a real record.
    const FrameRecord* at(const FrameRecord& newer, const FrameRecord& older, int position,
                          std::span<const std::uint16_t>) override {
        asked.emplace_back(newer.sequence, older.sequence, position);
        picture.reset(1000 + static_cast<std::uint64_t>(position), true);
        return &picture;
    }

    bool coversAll = true;
    // Grows over all commits until a test clears it, in the order in which the presenter asked.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> asked;
    FrameRecord picture;
};

class InterpolatingRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
    bool interpolates() const override { return true; }
    psx::present::ReplayFrame* replayFrame(Core&) override { return &replay; }
    bool sealedFrameIsCut(Core&) const override { return cutNext; }
    std::optional<double> presentDeadline(Core&, psx::frame::FieldCadence) override { return std::nullopt; }
    int displayHeight() const override { return 240; }

    // Declared before replay, which takes a reference to it: members are constructed in this order
    // and destroyed in the reverse one.
    NoSection section;
    ReplayDouble replay{section};
    bool cutNext = false;
};

class InterpolatingRoute : public ::testing::Test {
protected:
    void SetUp() override {
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        game->presenter.host.completed = [](psx::present::PresentCompletion) {};
        game->core.renderPath = psx::present::RenderPath::record;
        // Interpolation needs this setting as well as the runtime's interpolates(); a test that
        // sets it to 0 gets the real route with the same title.
        game->mods.fps60 = 1;
        // A 320-pixel display at (0, 0): the buffer the records draw into is the one shown.
        game->core.gpuDevice().gp1(0x08000001u, {});
    }
    FramePresenter& fp() { return game->framePresenter; }
    std::int64_t now() const { return static_cast<std::int64_t>(game->timing.displayField().field); }
    // Goes field by field, asking for the ticks to the next field each time, because that distance
    // depends on where the clock stands. The check proves that one step crosses exactly one field,
    // on which the interval arithmetic of the tests rests.
    void advanceFields(int fields) {
        for (int i = 0; i < fields; ++i) {
            const std::int64_t before = now();
            game->timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(game->timing.ticksToNextField()));
            ASSERT_EQ(now(), before + 1);
        }
    }

    struct Step {
        std::uint64_t sequence;
        bool draws = true;
        bool complete = true;
        bool cut = false; // the title reports a cut for this record
        int lag = 0;      // fields between the record's draw entry and its commit
        std::uint8_t red = 0; // the drawing's colour
        bool byDma = false;   // the drawing's packets came by block DMA, not from a guest store
    };
    // Lets `fields` display fields pass and commits the step's record over them.
    void commit(const Step& step, int fields) {
        // The clock moves before the record is made, so now() below is already the field of the
        // commit and a lag of 0 means drawn in that same field.
        advanceFields(fields);
        FrameRecord& r = fp().freeSlot();
        r.reset(step.sequence, true);
        if (step.draws) {
            DrawPrimitive drawing = drawInto(kShown);
            for (psx::present::RecordVertex& v : drawing.vertices)
                v.r = step.red;
            // Without this the drawing keeps its default writer, which the journal lists as guest.
            // The ledger is the game's own, so the number it returns means something only within
            // this game.
            if (step.byDma)
                drawing.writer = game->core.ownerLedger.intern({psx::present::WriterKind::blockDma, 0x80010000u});
            r.append(drawing);
            // Two such fields give the length of an interval: with commits three fields apart and
            // lags of 1 and 3, the draws are 3 - 1 + 3 = 5 - 4, that is one field, apart.
            r.drawEntryField = static_cast<std::int32_t>(now() - step.lag);
        }
        r.complete = step.complete;
        // The presenter asks the title for the cut during the commit, so the answer has to be in
        // place before commitSealed.
        runtime.cutNext = step.cut;
        fp().commitSealed(game->core, r, fields);
    }

    InterpolatingRuntime runtime;
    std::unique_ptr<Game> game;
};

// The notes of the presents shown, as the "presentseq" lines give them.
std::vector<std::string> notes(const LogCapture& log) {
    // Cuts each line from "fence=" up to " logic=", which leaves out the logic number and the due
    // time behind it; the due time follows the clock and could not be compared with a fixed text.
    std::vector<std::string> out;
    for (const std::string& line : log.snapshot()) {
        const std::size_t begin = line.find("fence=");
        const std::size_t end = line.find(" logic=");
        if (begin != std::string::npos && end != std::string::npos) out.push_back(line.substr(begin, end - begin));
    }
    return out;
}

TEST_F(InterpolatingRoute, SealedRecordSequencesScheduleTheirPicturesAndCountTheirIntervals) {
    using Asked = std::tuple<std::uint64_t, std::uint64_t, int>;
    // The order matters, as the table fills these by position: presents, in-betweens, commits
    // without one, repeats, backwards and stalled.
    struct Counters {
        std::uint64_t presents, inBetweens, withoutInBetween, repeats, backwards, stalled;
        bool operator==(const Counters&) const = default;
    };
    struct Case {
        const char* name;
        int fields;
        std::vector<Step> steps;
        bool covers;
        // Of the last commit: the notes of its presents and the in-betweens asked of the replay.
        std::vector<std::string> notes;
        std::vector<Asked> asked;
        Counters counters;
        // The journal's held intervals: one row per cause, with the intervals it lost.
        std::vector<std::pair<psx::present::HeldCause, std::uint64_t>> held;
    };
    using psx::present::HeldCause;
    // A weight is the position over the interval: over two fields 1/2, over three 1/3 and 2/3. In
    // the cut case record 2 draws nothing, so the interval runs from 1 to 3 over four fields and
    // the first in-between stands at 1/4. The real picture comes last, with composed=0, and
    // repeats the weight of the step before it.
    const Case cases[] = {
        {"one field per commit never interpolates",
         1,
         {{1}, {2}, {3}},
         true,
         {"fence=3 shown=3 from=-1 t=1 n=0 fields=1/1 composed=0 cut=0"},
         {},
         {3, 0, 0, 0, 0, 0},
         {}},
        {"continuous over two fields: one in-between at half weight",
         2,
         {{1}, {2}},
         true,
         {"fence=2 shown=2 from=1 t=0.5 n=2 fields=2/2 composed=1 cut=0",
          "fence=2 shown=2 from=1 t=0.5 n=2 fields=2/2 composed=0 cut=0"},
         {{2, 1, 1}},
         {2, 1, 1, 0, 0, 0},
         {{HeldCause::noPrevious, 1}}},
        {"continuous over three fields, drawn a field before the commit",
         3,
         {{1, true, true, false, 1}, {2, true, true, false, 1}},
         true,
         {"fence=2 shown=2 from=1 t=0.33333334 n=3 fields=3/3 composed=1 cut=0",
          "fence=2 shown=2 from=1 t=0.6666667 n=3 fields=3/3 composed=1 cut=0",
          "fence=2 shown=2 from=1 t=0.6666667 n=3 fields=3/3 composed=0 cut=0"},
         {{2, 1, 1}, {2, 1, 2}},
         {2, 1, 1, 0, 0, 0},
         {{HeldCause::noPrevious, 1}}},
        {"a sequence gap breaks the chain",
         2,
         {{1}, {3}},
         true,
         {"fence=2 shown=3 from=-1 t=1 n=0 fields=2/1 composed=0 cut=0"},
         {},
         {2, 0, 2, 0, 0, 0},
         {{HeldCause::noPrevious, 1}, {HeldCause::chainBreak, 1}}},
        {"an incomplete record between two draws breaks the chain",
         2,
         {{1}, {2, false, false}, {3}},
         true,
         {"fence=3 shown=3 from=-1 t=1 n=0 fields=2/1 composed=0 cut=0"},
         {},
         {3, 0, 3, 1, 0, 0},
         {{HeldCause::noPrevious, 1}, {HeldCause::chainBreak, 2}}},
        {"a cut on a record that draws nothing is carried to the next drawing one",
         2,
         {{1}, {2, false, true, true}, {3}},
         true,
         {"fence=3 shown=3 from=1 t=0.25 n=4 fields=2/2 composed=1 cut=1",
          "fence=3 shown=3 from=-1 t=0.25 n=4 fields=2/2 composed=0 cut=1"},
         {{3, 1, 1}},
         {3, 1, 2, 1, 0, 0},
         {{HeldCause::noPrevious, 1}, {HeldCause::chainBreak, 1}}},
        {"an interval the replay does not cover keeps the field's picture",
         2,
         {{1}, {2}},
         false,
         {"fence=2 shown=2 from=1 t=0.5 n=2 fields=2/2 composed=0 cut=0"},
         {},
         {2, 1, 1, 0, 0, 0},
         {{HeldCause::noPrevious, 1}}},
        {"three fields over a one-field interval: the second in-between does not advance",
         3,
         {{1, true, true, false, 1}, {2, true, true, false, 3}},
         true,
         {"fence=2 shown=2 from=1 t=1 n=1 fields=3/3 composed=1 cut=0",
          "fence=2 shown=2 from=1 t=1 n=1 fields=3/3 composed=1 cut=0",
          "fence=2 shown=2 from=1 t=1 n=1 fields=3/3 composed=0 cut=0"},
         {},
         {2, 1, 1, 0, 0, 1},
         {{HeldCause::noPrevious, 1}}},
    };
    tallow::enable_channel("presentseq", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old game is destroyed before SetUp makes the next, so counters and journal start
        // empty. The runtime lives through the whole table, which is why its replay settings are
        // put back by hand.
        game.reset();
        SetUp();
        runtime.replay.coversAll = c.covers;
        runtime.replay.asked.clear();
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i)
            commit(c.steps[i], c.fields);
        // The earlier commits asked for in-betweens too; only those of the last commit are
        // compared, as with the log capture that starts here.
        runtime.replay.asked.clear();
        LogCapture log;
        commit(c.steps.back(), c.fields);
        EXPECT_EQ(notes(log), c.notes);
        EXPECT_EQ(runtime.replay.asked, c.asked);
        const FramePresenter& p = fp();
        EXPECT_EQ((Counters{p.presents, p.inBetweens, p.withoutInBetween, p.repeats, p.backwards, p.stalled}),
                  c.counters);
        std::vector<std::pair<HeldCause, std::uint64_t>> held;
        for (const psx::present::OwnerRow& row : game->ownerJournal.rows()) {
            // The drawings in this table keep one colour and one writer, so no movement is found
            // and held intervals are the only rows to expect.
            EXPECT_EQ(row.reason, psx::present::OwnerReason::IntervalHeld);
            EXPECT_EQ(row.intervalsLost, row.intervals);
            held.emplace_back(row.cause, row.intervalsLost);
        }
        EXPECT_EQ(held, c.held);
        // The field kept is the one in which the shown drawing began, not the one in which it was
        // committed, so the lag is taken off.
        EXPECT_EQ(fp().lastShownField, now() - c.steps.back().lag);

        // The state carries what the route keeps between commits, and loads to the same bytes.
        std::string error;
        psx::platform::BlobWriter saved;
        ASSERT_TRUE(fp().save(saved, error)) << error;
        const std::vector<std::uint8_t> bytes = saved.take();
        FramePresenter loaded;
        psx::platform::BlobReader reader(bytes);
        ASSERT_TRUE(loaded.load(reader, error)) << error;
        EXPECT_EQ(loaded.lastShown, fp().lastShown);
        EXPECT_EQ(loaded.lastShownField, fp().lastShownField);
        EXPECT_EQ(loaded.latency, fp().latency);
        ASSERT_NE(loaded.drawn[2].record, nullptr);
        // Cut and continuity belong to the drawing record's place and not to the record's entries.
        // If the state left them out, the first interval after a load could be joined across a
        // break.
        EXPECT_EQ(loaded.drawn[2].cut, fp().drawn[2].cut);
        EXPECT_EQ(loaded.drawn[2].continuous, fp().drawn[2].continuous);
        EXPECT_EQ(loaded.drawn[2].record->drawEntryField, fp().drawn[2].record->drawEntryField);
        psx::platform::BlobWriter again;
        ASSERT_TRUE(loaded.save(again, error));
        EXPECT_EQ(again.take(), bytes);
    }
    tallow::enable_channel("presentseq", false);
}

// The verdict is consulted on the in-between path alone: a commit over more than one field whose shown record
// continues from the one shown before. Its findings go to the journal as lost intervals under the writer of
// the drawing; a one-field commit, a broken chain or the real route judge nothing.
struct FoundRow {
    psx::present::OwnerReason reason;
    psx::present::WriterKind kind;
    std::uint32_t count;
    std::uint64_t intervals, intervalsLost;
    bool operator==(const FoundRow&) const = default;
};

// Lets the test framework print a row in words when the comparison of the tables fails.
std::ostream& operator<<(std::ostream& out, const FoundRow& row) {
    return out << psx::present::ownerReasonName(row.reason) << ' ' << psx::present::writerKindName(row.kind)
               << " count=" << row.count << " intervals=" << row.intervals << " lost=" << row.intervalsLost;
}

TEST_F(InterpolatingRoute, OnlyTheInBetweenPathJudgesTheIntervalAndJournalsItsFindings) {
    using psx::present::OwnerReason;
    using psx::present::WriterKind;
    using Row = FoundRow;
    struct Case {
        const char* name;
        bool fps60;
        int fields;
        std::vector<Step> steps;
        // Of the last commit: its verdict line (none when the verdict was not consulted).
        const char* judged;
        // The journal's rows other than held intervals.
        std::vector<Row> rows;
    };
    // When the writer changes from guest to DMA, both sides are reported: the new writer with the
    // one drawing it has now, the old one with a count of 0, since nothing of it is left. Each
    // still loses the interval.
    const Case cases[] = {
        {"one field per commit", true, 1, {{1}, {2, true, true, false, 0, 9}}, nullptr, {}},
        {"the real route over two fields", false, 2, {{1}, {2, true, true, false, 0, 9}}, nullptr, {}},
        {"a sequence gap over two fields", true, 2, {{1}, {3, true, true, false, 0, 9}}, nullptr, {}},
        {"the same drawing over two fields", true, 2, {{1}, {2}},
         "record=1->2: 1 group(s), 0 finding(s), still=true", {}},
        {"a colour changed over two fields", true, 2, {{1}, {2, true, true, false, 0, 9}},
         "record=1->2: 1 group(s), 1 finding(s), still=false", {{OwnerReason::Moving, WriterKind::guest, 1, 1, 1}}},
        {"the drawing came by DMA instead", true, 2, {{1}, {2, true, true, false, 0, 0, true}},
         "record=1->2: 1 group(s), 2 finding(s), still=false",
         {{OwnerReason::Port, WriterKind::blockDma, 1, 1, 1}, {OwnerReason::Moving, WriterKind::guest, 0, 1, 1}}},
        {"a colour changed over three fields, after a still interval", true, 3,
         {{1}, {2}, {3, true, true, false, 0, 9}}, "record=2->3: 1 group(s), 1 finding(s), still=false",
         {{OwnerReason::Moving, WriterKind::guest, 1, 1, 1}}},
    };
    tallow::enable_channel("verdict", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game.reset();
        SetUp();
        game->mods.fps60 = c.fps60 ? 1 : 0;
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i)
            commit(c.steps[i], c.fields);
        LogCapture log;
        commit(c.steps.back(), c.fields);
        // The general text counts verdict lines of whatever content, so a case with no expected
        // line proves that the verdict was not run at all, and the others that it ran once.
        EXPECT_EQ(log.count(" group(s), "), c.judged ? 1u : 0u);
        if (c.judged) {
            EXPECT_EQ(log.count(c.judged), 1u);
        }
        std::vector<Row> rows;
        for (const psx::present::OwnerRow& row : game->ownerJournal.rows()) {
            if (row.reason == OwnerReason::IntervalHeld) continue;
            rows.push_back({row.reason, row.kind, row.count, row.intervals, row.intervalsLost});
            // The earlier steps draw the same picture, so a finding dated before the last commit
            // would mean that a still interval had been judged as moving.
            EXPECT_EQ(row.presentLast, fp().commitCount) << "found by the last commit";
        }
        EXPECT_EQ(rows, c.rows);
    }
    tallow::enable_channel("verdict", false);
}

// A loaded state brings records whose sequence the verdict may have judged with other drawing: the next
// interval is judged on the loaded records.
TEST_F(InterpolatingRoute, ALoadedStateIsJudgedOnItsOwnRecords) {
    // Both records are drawn with red at 0, and the state saved here carries that colour for
    // record 2.
    commit({1}, 2);
    commit({2}, 2);
    std::string error;
    psx::platform::BlobWriter saved;
    ASSERT_TRUE(fp().save(saved, error)) << error;
    const std::vector<std::uint8_t> bytes = saved.take();

    game.reset();
    SetUp();
    commit({1}, 2);
    commit({2, true, true, false, 0, 9}, 2); // the verdict now knows record 2 in another colour
    psx::platform::BlobReader reader(bytes);
    ASSERT_TRUE(fp().load(reader, error)) << error;
    // The journal already has the finding from the changed colour above, so the test compares with
    // this number and not with zero.
    const std::size_t rows = game->ownerJournal.rows().size();
    tallow::enable_channel("verdict", true);
    LogCapture log;
    // Record 3 has red at 0, like the loaded record 2. Judged against the remembered colour 9 it
    // would be a finding; against the loaded one it is still.
    commit({3}, 2);
    tallow::enable_channel("verdict", false);
    EXPECT_EQ(log.count("record=2->3: 1 group(s), 0 finding(s), still=true"), 1u);
    EXPECT_EQ(game->ownerJournal.rows().size(), rows);
}

TEST_F(InterpolatingRoute, AShownRecordOlderThanTheLastOneCountsBackwards) {
    commit({1}, 2);
    commit({2}, 2);
    fp().lastShown = 9; // as a state saved further on would leave it
    // The record draws nothing, so the picture stays that of record 2, which is older than the 9
    // noted as last shown. That counts once, and lastShown then follows the picture back to 2.
    commit({3, false}, 2);
    EXPECT_EQ(fp().backwards, 1u);
    EXPECT_EQ(fp().lastShown, 2u);
}

TEST(FramePresenterIntervals, FieldsLatencyAndTheirLimits) {
    FrameRecord a, b;
    EXPECT_EQ(FramePresenter::intervalFields(a, b, 2), 2) << "no draw entries known";
    // A distance of 2 or 8 fields is taken as it is. With 9, with a draw entry that does not lie
    // after the older one, or with -1 for unknown, the fields of the commit, here 7, are used
    // instead.
    const std::tuple<std::int32_t, std::int32_t, std::int32_t> fields[] = {
        {10, 12, 2}, {10, 18, 8}, {10, 19, 7}, {12, 10, 7}, {10, 10, 7}, {-1, 1, 7}};
    for (const auto& [older, newer, expected] : fields) {
        a.drawEntryField = older;
        b.drawEntryField = newer;
        EXPECT_EQ(FramePresenter::intervalFields(a, b, 7), expected) << older << ".." << newer;
    }

    // limit = extra + interval, and no more than the fields since the last shown draw allow; floor = the
    // last latency or interval + parts - 1.
    struct Case {
        std::int32_t last;
        std::optional<std::int64_t> lastShownField;
        std::int64_t now;
        psx::frame::IntervalShape shape;
        std::int32_t latency;
    };
    // With {2, 2, 5} the floor is 2 + 2 - 1 = 3 and the limit 5 + 2 = 7, so 3 results, or 6 if the
    // last latency was 6. With {2, 2, 0} the limit 2 wins over the floor. One field since the last
    // shown draw allows 2 and two fields allow 3, even when the last latency was 9.
    const Case cases[] = {
        {0, std::nullopt, 10, {2, 2, 0}, 2}, {0, std::nullopt, 10, {2, 2, 5}, 3}, {6, std::nullopt, 10, {2, 2, 5}, 6},
        {0, 9, 10, {2, 2, 5}, 2},            {0, 4, 10, {3, 3, 1}, 4},            {9, 8, 10, {2, 2, 5}, 3},
    };
    for (const Case& c : cases) {
        FramePresenter p;
        p.latency = c.last;
        p.lastShownField = c.lastShownField;
        EXPECT_EQ(p.intervalLatency(c.now, c.shape), c.latency)
            << c.last << " " << c.now << " " << c.shape.interval << "/" << c.shape.parts << "/" << c.shape.extra;
    }
}

TEST_F(InterpolatingRoute, ThePresentDumpStopsAtItsCapUntilItsChannelIsSwitchedOffAndOn) {
    TempDir dir("zentrix-fps60dump");
    const WorkingDirectory here(dir.path());
    // The error code form gives an empty listing while the folder does not exist yet, where the
    // other form would throw. The names are sorted because a directory is listed in no fixed
    // order.
    const auto files = [&dir] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "scratch/framedump", ec))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    tallow::cvar::VarBase* from = tallow::cvar::find("ZENTRIX_FPS60_DUMP_FROM");
    ASSERT_NE(from, nullptr);
    // Set in the runtime layer and cleared from it at the end, so that the value does not reach
    // the tests that run after this one in the same process.
    ASSERT_TRUE(from->apply("3", tallow::cvar::Layer::runtime));
    LogCapture log;
    {
        const ChannelsOn on{"fps60dump"};
        commit({1}, 2);
        commit({2}, 2);
        EXPECT_TRUE(files().empty()) << "nothing before the fence ZENTRIX_FPS60_DUMP_FROM names";
        // Leaves room for three files: the cap is 600, so 597 and 598 go to commit 3 and 599 to
        // the in-between of commit 4. Its real picture then meets the cap.
        fp().dumpIndex = FramePresenter::kDumpCap - 3;
        commit({3}, 2); // an in-between and the real record
        commit({4}, 2); // the last file, then the cap
        commit({5}, 2);
        EXPECT_EQ(files(), (std::vector<std::string>{"f000003_0597_interp.png", "f000003_0598_real.png",
                                                     "f000004_0599_interp.png"}));
        EXPECT_EQ(log.count("cap (600 files) reached, capture stopped"), 1u);
        // The value -1 marks the capture as stopped, which is why commit 5 neither writes a file
        // nor logs the cap a second time.
        EXPECT_EQ(fp().dumpIndex, -1);
    }
    // The dump has to see a commit with its channel off to start over; switching off and on
    // between two commits would leave no present at which to notice it.
    commit({6}, 2);
    EXPECT_EQ(fp().dumpIndex, 0) << "switched off, the dump starts over";
    {
        const ChannelsOn on{"fps60dump"};
        // A record that draws nothing shows the earlier picture again without an in-between, so
        // exactly one file results, numbered from 0.
        commit({7, false}, 2);
        EXPECT_EQ(fp().dumpIndex, 1);
        EXPECT_EQ(files().back(), "f000007_0000_real.png");
    }
    from->clear(tallow::cvar::Layer::runtime);
}

// With scratch/framedump a link, the dump writes nothing through it and says so in the scratch/ rule's words,
// once while the channel stays on, however many presents meet the refusal.
TEST_F(InterpolatingRoute, APresentDumpThroughALinkedFolderSaysWhyOnce) {
    TempDir dir("zentrix-fps60dump-link");
    const WorkingDirectory here(dir.path());
    // The scratch folder is a real one, so the link at framedump is the only thing that can cause
    // the refusal.
    std::filesystem::create_directories(dir / "scratch");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "scratch/framedump");
    LogCapture log;
    {
        const ChannelsOn on{"fps60dump"};
        commit({1}, 2);
        commit({2}, 2);
        commit({3}, 2);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere")) << "nothing went through the link";
        EXPECT_EQ(log.count("[fps60dump:error] 'scratch/framedump/"), 1u);
        EXPECT_EQ(log.count("which is a link; a path under scratch/ must not go through a link"), 1u);
    }
    // This commit runs with the channel off and is what allows the message to appear again; the
    // two blocks alone would look like one long run to the dump.
    commit({4}, 2);
    {
        const ChannelsOn on{"fps60dump"};
        commit({5}, 2);
    }
    // The same capture covers both periods, so the total is one line from the first and one from
    // the second.
    EXPECT_EQ(log.count("which is a link; a path under scratch/ must not go through a link"), 2u)
        << "switched off and on, the dump says it again";
}

} // namespace
} // namespace zentrix::test
