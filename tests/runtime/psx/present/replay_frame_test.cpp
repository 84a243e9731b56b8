// The in-between replay over a synthetic title: a guest draw function (built here with the MIPS encoder)
// writes one flat triangle at an object's x into a packet chain; the title's draw section re-runs it through
// the guest redraw, and the motion set blends x. Checked: which intervals are replayed, refusals, late
// drawing, the sets the presenter asks, in-between records decoding to triangles at the fraction between
// the two draws, assembly refusals and the run-end lines.
#include "psx/present/replay_frame.h"

#include "guest_fixture.h"
#include "log_capture.h"
#include "mips_asm.h"

#include "cpu/native_dispatch.h"
#include "psx/frame/run_end_report.h"
#include "psx/frame/timing.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/present/display_presenter.h"
#include "psx/present/frame_presenter.h"
#include "psx/present/guest_redraw.h"
#include "psx/gpu/record_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace zentrix::test {
namespace replay_frame_cases {

using namespace mips;
using psx::present::FrameRecord;
using psx::present::ReplayFrame;

constexpr std::uint32_t kDraw = 0x80010000;
constexpr std::uint32_t kObject = 0x80100000;
constexpr std::uint32_t kPacket = 0x80100100;
constexpr std::uint32_t kOther = 0x80100200;
constexpr std::uint32_t kParking = 0x8003FF00;

constexpr psx::present::BlendedWord kX[] = {{0, psx::present::Motion::word}};

// The title's draw section: the guest draw function run through the redraw, refusing one fraction on
// request, and relinking each chain it is given.
class DrawSection : public psx::present::ReplaySection {
public:
    std::optional<std::uint32_t> redraw(Core&, psx::present::GuestRedraw& redraw, float t) const override {
        fractions.push_back(t);
        if (refuseAt && *refuseAt == t) return std::nullopt;
        const std::uint32_t args[] = {kObject, kPacket};
        if (!redraw.run(kDraw, args)) return std::nullopt;
        for (const std::uint32_t head : relinks) frame->relink(head);
        return kPacket;
    }
    bool ownsChain(std::uint32_t head) const override { return head == kPacket; }
    bool drawsLate() const override { return late; }

    mutable std::vector<float> fractions;
    std::optional<float> refuseAt;
    std::vector<std::uint32_t> relinks;
    bool late = false;
    ReplayFrame* frame = nullptr;
};

// The synthetic title's runtime: a test runtime that hands out its replay.
class ReplayRuntime : public TestRuntime {
public:
    ReplayFrame* replay = nullptr;
    ReplayFrame* replayFrame(Core&) override { return replay; }
};

// A machine over that runtime, made as the guest-machine fixture makes its own.
class ReplayMachine {
public:
    ReplayMachine() {
        game_ = std::make_unique<Game>(runtime_);
        game_->spu.bind(game_->core);
        game_->mdecCore.bind();
        game_->xa.bindSamplePull();
    }
    Game& game() { return *game_; }
    Core& core() { return game_->core; }
    ReplayRuntime& runtime() { return runtime_; }
    void advanceClock(std::uint32_t ticks) { game_->timing.advanceGuestInstructionTicks(ticks); }
    std::uint32_t ramWord(std::uint32_t address) {
        std::uint32_t value = 0;
        std::memcpy(&value, core().ram + mainRamOffset(address), 4);
        return value;
    }

private:
    ReplayRuntime runtime_;
    std::unique_ptr<Game> game_;
};

class ReplayFrameTest : public testing::Test {
protected:
    void SetUp() override {
        core().imageCatalog().activate("replay image", {0x00010000, 0x00040000}, 1);
        core().regs.r[sp] = 0x801FFF00;
        machine.game().hle.workAreaInit();
        machine.game().mods.fps60 = 1;
        // [a1] = header of 4 words ending the chain; a flat triangle (x, 0), (x + 16, 0), (x, 16) with x = [a0].
        const std::uint32_t body[] = {
            lw(t0, 0, a0),         lui(t1, 0x04FF),       ori(t1, t1, 0xFFFF), sw(t1, 0, a1),
            lui(t2, 0x2000),       ori(t2, t2, 0x80),     sw(t2, 4, a1),       sw(t0, 8, a1),
            addiu(t3, t0, 16),     sw(t3, 12, a1),        lui(t4, 16),         addu(t4, t4, t0),
            sw(t4, 16, a1),        jr(ra),                nop()};
        for (std::size_t i = 0; i < std::size(body); ++i)
            std::memcpy(core().ram + mainRamOffset(kDraw) + 4 * i, &body[i], 4);
        psx::cpu::notifyExecutableWrite(core(), {kDraw, kDraw + 4 * static_cast<std::uint32_t>(std::size(body))},
                                        psx::cpu::ExecutableWriteSource::debugger);
        // A chain of one empty node that some other code builds.
        put(kOther, 0x00FFFFFF);
        track.name = "object";
        track.base = kObject;
        track.blended = kX;
        track.stride = 4;
        track.capacity = 1;
        makeReplay();
    }

    void makeReplay() {
        replay = std::make_unique<ReplayFrame>(section, std::span(&track, 1), std::span<psx::present::MotionSource* const>{},
                                               nullptr);
        section.frame = replay.get();
    }

    Core& core() { return machine.core(); }
    void put(std::uint32_t address, std::uint32_t value) { std::memcpy(core().ram + mainRamOffset(address), &value, 4); }
    std::uint64_t field() { return machine.game().timing.displayField().field; }
    void advanceFields(std::uint64_t n) {
        const std::uint64_t target = field() + n;
        while (field() < target) machine.advanceClock(2000);
    }

    // One game frame that draws: n fields after the previous one, with the object at x. The draw's packets
    // are walked into the record in progress, which is sealed and handed to the replay.
    FrameRecord& draw(std::uint64_t fields, std::uint32_t x, int walks = 1, bool other = false) {
        advanceFields(fields);
        drawFrame(x, walks, other);
        return seal();
    }

    void drawFrame(std::uint32_t x, int walks = 1, bool other = false) {
        put(kObject, x);
        replay->beforeDraw(core());
        core().regs.r[a0] = kObject;
        core().regs.r[a1] = kPacket;
        core().regs.r[ra] = kParking;
        psx::cpu::dispatchGuest(core(), kDraw, psx::cpu::ExecutionBudget{1000, 64}, "draw");
        for (int w = 0; w < walks; ++w) psx::gpu::dma2LinkedList(core(), kPacket);
        if (other) psx::gpu::dma2LinkedList(core(), kOther);
    }

    FrameRecord& seal() {
        FrameRecord& record = records[next++ % records.size()];
        core().gpuDevice().sealRecord(record);
        replay->sealed(core(), record.sequence, psx::frame::recordDraws(record));
        return record;
    }

    static std::int32_t firstX(const FrameRecord& record) {
        for (const auto& e : record.entries)
            if (const auto* p = std::get_if<psx::present::DrawPrimitive>(&e)) return p->vertices[0].x;
        return -1;
    }

    ReplayMachine machine;
    DrawSection section;
    psx::present::MotionTrack track;
    std::unique_ptr<ReplayFrame> replay;
    std::array<FrameRecord, 4> records;
    std::size_t next = 0;
};

TEST_F(ReplayFrameTest, InBetweenRecordsDrawAtTheFractionBetweenTheTwoDraws) {
    for (const int n : {2, 3, 4}) {
        SCOPED_TRACE(n);
        replay->forget();
        draw(1, 100);
        FrameRecord& older = draw(n, 100);
        section.fractions.clear();
        FrameRecord& newer = draw(n, 100 + 12 * static_cast<std::uint32_t>(n));
        ASSERT_EQ(section.fractions.size(), static_cast<std::size_t>(n - 1));
        EXPECT_EQ(firstX(newer), 100 + 12 * n);
        EXPECT_EQ(machine.ramWord(kPacket + 8), 100u + 12 * n) << "the redraw leaves the machine as it was";
        EXPECT_TRUE(replay->replays(newer.sequence));
        EXPECT_TRUE(replay->covers({newer.sequence, older.sequence, n}));
        const ReplayFrame::Set* set = replay->setFor(newer.sequence);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->captures.size(), static_cast<std::size_t>(n - 1)) << "one capture per in-between";
        const auto vram = core().gpuDevice().vram();
        for (int position = 1; position < n; ++position) {
            const FrameRecord* between = replay->at(newer, older, position, vram);
            ASSERT_NE(between, nullptr) << position;
            EXPECT_EQ(between->sequence, newer.sequence);
            EXPECT_EQ(between->entries.size(), newer.entries.size());
            EXPECT_EQ(firstX(*between), 100 + 12 * position) << position;
            EXPECT_EQ(replay->at(newer, older, position, vram), between) << "assembled once per position";
        }
        EXPECT_EQ(replay->at(newer, older, 0, vram), nullptr);
        EXPECT_EQ(replay->at(newer, older, n, vram), nullptr);
    }
    LogCapture log;
    replay->report();
    // Each older draw replayed its own interval too.
    EXPECT_TRUE(log.contains("run-end: 6 interval(s) replayed (12 in-between(s)), 0 refused by the section; 6 "
                             "in-between(s) shown, 0 held at assembly"));
    EXPECT_TRUE(log.contains("run-end: object: 0 of 12 record draw(s) unpaired"));
}

TEST_F(ReplayFrameTest, OnlyIntervalsOfTwoToFourFieldsAfterTwoSamplesAreReplayed) {
    struct Step {
        const char* name;
        std::uint64_t fields;
        int action; // before the draw: 0 nothing, 1 forget, 2 interpolation switched off for this draw
        std::size_t replays;
    };
    const Step steps[] = {
        {"the first draw", 2, 0, 0},        {"an interval of 2", 2, 0, 1},
        {"an interval of 1", 1, 0, 0},      {"an interval of 5", 5, 0, 0},
        {"after forget", 2, 1, 0},          {"the second after forget", 2, 0, 1},
        {"while off", 2, 2, 0},             {"the first after switching on", 2, 0, 0},
        {"the second after switching on", 3, 0, 2},
    };
    std::uint32_t x = 10;
    for (const Step& s : steps) {
        if (s.action == 1) replay->forget();
        machine.game().mods.fps60 = s.action == 2 ? 0 : 1;
        section.fractions.clear();
        const FrameRecord& record = draw(s.fields, x += 4);
        EXPECT_EQ(section.fractions.size(), s.replays) << s.name;
        const ReplayFrame::Set* set = replay->setFor(record.sequence);
        ASSERT_NE(set, nullptr) << s.name;
        EXPECT_EQ(set->fields, s.replays == 0 ? 0 : static_cast<std::int32_t>(s.fields)) << s.name;
        EXPECT_EQ(set->previous.has_value(), s.replays != 0) << s.name;
        EXPECT_EQ(replay->replays(record.sequence), s.action != 2) << s.name;
    }
}

TEST_F(ReplayFrameTest, ARefusedFractionRefusesTheWholeInterval) {
    // The object carries an identity word that changes before the refused draw, so that the fractions
    // blended before the refusal count an unpaired record the totals must never see.
    constexpr std::uint32_t kIdentity = kObject + 4;
    const psx::present::IdentityWord id[] = {{4, 0xFFFFFFFFu}};
    track.identity = id;
    track.stride = 8;
    makeReplay();
    put(kIdentity, 1);
    draw(1, 0);
    FrameRecord& older = draw(4, 40);
    section.refuseAt = 0.5f;
    section.fractions.clear();
    put(kIdentity, 2);
    LogCapture log;
    FrameRecord& newer = draw(4, 80);
    EXPECT_EQ(section.fractions, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_TRUE(log.contains("the draw section's replay at 2/4 refused; the interval is shown as drawn"));
    EXPECT_FALSE(replay->covers({newer.sequence, older.sequence, 4}));
    for (int position = 1; position < 4; ++position)
        EXPECT_EQ(replay->at(newer, older, position, core().gpuDevice().vram()), nullptr) << "no capture is used";
    EXPECT_EQ(replay->counters().intervalsRefused, 1u);
    EXPECT_EQ(machine.ramWord(kPacket + 8), 80u);
    ASSERT_EQ(replay->motion().totals().size(), 1u);
    EXPECT_EQ(replay->motion().totals()[0].draws, 3u) << "the refused interval's draws are not counted";
    EXPECT_EQ(replay->motion().totals()[0].unpaired, 0u) << "the refused interval's unpaired record is not counted";

    // The next interval counts its own draws alone: nothing of the refused one waits to be added.
    section.refuseAt.reset();
    draw(2, 100);
    EXPECT_EQ(replay->motion().totals()[0].draws, 4u);
    EXPECT_EQ(replay->motion().totals()[0].unpaired, 0u) << "the refused interval's counts waited to be added";
    replay->report();
    EXPECT_TRUE(log.contains("run-end: 2 interval(s) replayed (4 in-between(s)), 1 refused by the section"));
    EXPECT_TRUE(log.contains("run-end: object: 0 of 4 record draw(s) unpaired"));
}

// A chain whose capture ends in a loop holds only the packets before it: the interval is refused, never
// counted as replayed with a cut-short capture. However long the loop, and however many chains were
// captured before it, the loop is what ends the capture, not the walker's packet limit.
TEST_F(ReplayFrameTest, ACapturedChainThatLoopsRefusesTheInterval) {
    // Links node i of a list of empty nodes to node i + 1 and the last one to `to` (0x00FFFFFF ends it).
    // The nodes run from `from` and go on at `then` past `split` nodes, clear of the draw's own words.
    const auto list = [&](std::uint32_t from, std::uint32_t then, std::uint32_t split, std::uint32_t count,
                          std::optional<std::uint32_t> to) {
        const auto at = [&](std::uint32_t i) { return i < split ? from + 4 * i : then + 4 * (i - split); };
        for (std::uint32_t i = 0; i + 1 < count; ++i) put(at(i), at(i + 1) & 0x00FFFFFF);
        put(at(count - 1), to ? *to & 0x00FFFFFF : 0x00FFFFFF);
        return at(0);
    };
    struct Case {
        const char* name;
        std::uint32_t loopNodes;  // a loop back to its first node
        std::uint32_t chainsBefore; // chains of 2^16 nodes that end, each captured before the loop
    };
    const Case cases[] = {
        {"an empty node that links to itself", 1, 0},
        // Brent's check catches a loop this long only after 2^19 + 2^18 steps.
        {"a loop of 2^18 + 16 nodes", (1u << 18) + 16, 0},
        {"eight chains of 2^16 nodes, then that loop", (1u << 18) + 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replay->forget();
        section.relinks.clear();
        draw(1, 0);
        FrameRecord& older = draw(2, 10);
        const std::uint32_t loop = list(0x80040000, 0x80110000, 0x30000, c.loopNodes, 0x80040000);
        const std::uint32_t chain = list(0x80160000, 0, 1u << 16, 1u << 16, std::nullopt);
        section.relinks.assign(c.chainsBefore, chain);
        section.relinks.push_back(loop);
        const std::uint64_t replayed = replay->counters().intervalsReplayed;
        const std::uint64_t refused = replay->counters().intervalsRefused;
        LogCapture log;
        FrameRecord& newer = draw(2, 20);
        EXPECT_TRUE(log.contains("the draw section's replay at 1/2 refused; the interval is shown as drawn"));
        EXPECT_EQ(log.count("draw-list cycle at 0x"), 1u);
        EXPECT_EQ(replay->counters().intervalsRefused, refused + 1);
        EXPECT_EQ(replay->counters().intervalsReplayed, replayed);
        EXPECT_FALSE(replay->covers({newer.sequence, older.sequence, 2}));
        EXPECT_EQ(replay->at(newer, older, 1, core().gpuDevice().vram()), nullptr);
        EXPECT_EQ(machine.ramWord(kPacket + 8), 20u) << "the redraw leaves the machine as it was";
    }
}

TEST_F(ReplayFrameTest, ARecordWithoutADrawingChangesNoSetAndCoversAsksForTheExactInterval) {
    draw(1, 0);
    FrameRecord& older = draw(2, 10);
    FrameRecord& newer = draw(2, 20);
    const ReplayFrame::Set* drawn = replay->setFor(newer.sequence);
    ASSERT_NE(drawn, nullptr) << "a drawing record has a set";
    const ReplayFrame::Set before = *drawn;
    FrameRecord& empty = seal();
    EXPECT_EQ(replay->setFor(empty.sequence), nullptr);
    EXPECT_EQ(replay->at(empty, newer, 1, core().gpuDevice().vram()), nullptr) << "a record without a set";
    EXPECT_TRUE(replay->covers({newer.sequence, older.sequence, 2}));
    EXPECT_FALSE(replay->covers({newer.sequence, older.sequence - 1, 2})) << "another older record";
    EXPECT_FALSE(replay->covers({newer.sequence, older.sequence, 3})) << "another field count";
    const ReplayFrame::Set* kept = replay->setFor(newer.sequence);
    ASSERT_NE(kept, nullptr) << "the empty record took the drawing record's set";
    EXPECT_EQ(kept->fields, before.fields);
    FrameRecord& after = draw(2, 30);
    EXPECT_TRUE(replay->covers({after.sequence, newer.sequence, 2})) << "the empty record did not move last sealed";
}

TEST_F(ReplayFrameTest, ASectionThatDrawsLateStampsTheDrawFieldOneSealLater) {
    section.late = true;
    draw(1, 0);
    const std::uint64_t f1 = field() + 2;
    FrameRecord& a = draw(2, 10);
    const std::uint64_t f2 = field() + 2;
    FrameRecord& b = draw(2, 20);
    FrameRecord& c = draw(2, 30);
    ASSERT_TRUE(b.drawEntryField);
    EXPECT_EQ(static_cast<std::uint64_t>(*b.drawEntryField), f1) << "draw 1's field reached the next record";
    ASSERT_TRUE(c.drawEntryField);
    EXPECT_EQ(static_cast<std::uint64_t>(*c.drawEntryField), f2);
    // The interval captured at draw 1 (sealed as a) describes b, whose packets are draw 1's.
    const ReplayFrame::Set* first = replay->setFor(a.sequence);
    ASSERT_NE(first, nullptr) << "a late drawing record has a set";
    EXPECT_EQ(first->fields, 0);
    EXPECT_TRUE(replay->covers({b.sequence, a.sequence, 2}));
    EXPECT_TRUE(replay->covers({c.sequence, b.sequence, 2}));
    EXPECT_NE(replay->at(c, b, 1, core().gpuDevice().vram()), nullptr);

    section.late = false;
    FrameRecord& d = draw(2, 40);
    ASSERT_TRUE(d.drawEntryField);
    EXPECT_EQ(static_cast<std::uint64_t>(*d.drawEntryField), field()) << "stamped at once";
}

TEST_F(ReplayFrameTest, AssemblyHoldsAnInBetweenWhoseRecordHasNoSingleOwnedChain) {
    struct Case {
        const char* name;
        int walks;
        bool other;
        std::vector<std::uint32_t> relinks;
        const char* line;
    };
    const Case cases[] = {
        {"two owned chains and another", 2, true, {}, "walked 3 chains, not exactly one of them the section's"},
        {"a relinked head the record never walked", 1, false, {kOther},
         "walked no single chain from the relinked head 0x80100200"},
    };
    for (const Case& c : cases) {
        replay->forget();
        section.relinks = c.relinks;
        draw(1, 0);
        FrameRecord& older = draw(2, 10);
        FrameRecord& newer = draw(2, 20, c.walks, c.other);
        LogCapture log;
        EXPECT_EQ(replay->at(newer, older, 1, core().gpuDevice().vram()), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(replay->at(newer, older, 1, core().gpuDevice().vram()), nullptr) << c.name;
        EXPECT_EQ(log.count("not exactly one") + log.count("no single chain"), 1u) << "held, not retried: " << c.name;
    }
    EXPECT_EQ(replay->counters().inBetweensHeld, 2u);

    // A relinked chain the record walked once is spliced too.
    replay->forget();
    section.relinks = {kOther};
    draw(1, 0);
    FrameRecord& older = draw(2, 10);
    FrameRecord& newer = draw(2, 20, 1, true);
    const FrameRecord* between = replay->at(newer, older, 1, core().gpuDevice().vram());
    ASSERT_NE(between, nullptr);
    EXPECT_EQ(firstX(*between), 15);
}

// The presenter's interpolating route with the synthetic title: each commit spans the fields until the next
// draw, and shows the replay's in-betweens on the fields between the two draws before the drawn record.
TEST_F(ReplayFrameTest, ThePresenterShowsTheInBetweensOfAReplayedInterval) {
    Game& game = machine.game();
    machine.runtime().replay = replay.get();
    game.config.nopace = true;
    // The draw area spans the displayed rectangle, so that the presenter shows the drawing records.
    const psx::gpu::RecordRect rect =
        psx::gpu::clampedVramRect(psx::present::DisplayPresenter::presentedRect(core()));
    ASSERT_FALSE(rect.empty());
    core().gpuDevice().gp0(0xE3000000u | std::uint32_t(rect.y0) << 10 | std::uint32_t(rect.x0), {});
    core().gpuDevice().gp0(0xE4000000u | std::uint32_t(rect.y1 - 1) << 10 | std::uint32_t(rect.x1 - 1), {});
    psx::frame::FramePresenter& presenter = game.framePresenter;
    const auto commit = [&](std::uint32_t x, int fields) {
        drawFrame(x);
        presenter.commit(&core(), fields);
    };
    for (const int n : {2, 3, 4}) {
        SCOPED_TRACE(n);
        replay->forget();
        commit(100, 1);
        commit(100, n);
        const std::uint32_t builds = game.presenter.inBetweens;
        const std::uint64_t shown = replay->counters().inBetweensShown;
        commit(100 + 12 * static_cast<std::uint32_t>(n), n);
        EXPECT_EQ(game.presenter.inBetweens - builds, static_cast<std::uint32_t>(n - 1));
        EXPECT_EQ(replay->counters().inBetweensShown - shown, static_cast<std::uint64_t>(n - 1));
    }
    EXPECT_EQ(presenter.withoutInBetween, 0u);

    // After a draw with interpolation switched off, the first draw once it is back on shows nothing between;
    // the next one shows its in-between.
    game.mods.fps60 = 0;
    commit(200, 2);
    game.mods.fps60 = 1;
    const std::uint32_t builds = game.presenter.inBetweens;
    commit(210, 2);
    EXPECT_EQ(game.presenter.inBetweens, builds) << "one sample since interpolation was switched on";
    commit(220, 2);
    EXPECT_EQ(game.presenter.inBetweens, builds + 1);

    // The replay's lines follow the presenter's and come before the sound queue's.
    LogCapture log;
    psx::RunEndReport{game}.emit(1);
    const std::vector<std::string> lines = log.snapshot();
    const char* const expected[] = {"[playcheck] records: presents=", "[replay] run-end: ",
                                    "[motion] run-end: object:", "[playcheck] audio:"};
    std::size_t at = 0;
    for (const char* want : expected) {
        while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << want;
    }
}

TEST(ReplayFrameDeathTest, RelinkOutsideAReplayAborts) {
    EXPECT_DEATH(
        {
            DrawSection section;
            ReplayFrame replay(section, {}, {}, nullptr);
            replay.relink(0x80100000);
        },
        "chain 0x80100000 relinked outside a replay");
}

} // namespace replay_frame_cases
} // namespace zentrix::test
