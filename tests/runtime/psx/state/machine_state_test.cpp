// Whole-machine capture and restore on test machines, with and without a fake title port: the section
// list, every check that refuses a file before anything changes, a refusal while sections are applied,
// a capture restored, and what a restore completes: the field it reports, the display it latches and the
// title's in-between replay started afresh.
#include "psx/state/machine_state.h"

#include "core_stream_entries.h"
#include "cpu/write_invalidation.h"
#include "emucore/psx/gpu/gpu.h"
#include "machine_state_fixture.h"
#include "psx/gpu/gpu_device.h"
#include "psx/present/guest_widescreen.h"
#include "psx/present/replay_frame.h"
#include "psx/render/render_device.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>

namespace zentrix::test {
namespace {

using psx::state::MachineState;
using psx::state::StateFile;
using psx::state::StateImage;

// The ranges the machine reports to the recompiler.
struct RecordingInvalidation final : psx::cpu::CodeInvalidation {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::vector<psx::cpu::ExecutableWriteSource> sources;
    void invalidateRange(std::uint32_t begin, std::uint32_t end,
                         psx::cpu::ExecutableWriteSource source) override {
        ranges.emplace_back(begin, end);
        sources.push_back(source);
    }
    void invalidateAll(psx::cpu::ExecutableWriteSource) override {
        ADD_FAILURE() << "everything invalidated";
    }
};

class MachineStateTest : public MachineStateFixture {};

// A machine with a render state, so that a restore has a display to latch. The device outlives the Game,
// which the fixture's TearDown destroys.
class MachineStateDisplayTest : public MachineStateFixture {
protected:
    psx::render::RenderDevice device; // no window: nothing is brought up
};

// A title's draw section whose redraw builds nothing of its own: it answers a chain of one end node.
class EndNodeSection : public psx::present::ReplaySection {
public:
    static constexpr std::uint32_t kChain = 0x80100200;
    std::optional<std::uint32_t> redraw(Core&, psx::present::GuestRedraw&, float) const override { return kChain; }
    bool ownsChain(std::uint32_t head) const override { return head == kChain; }
    bool drawsLate() const override { return false; }
};

TEST_F(MachineStateTest, TheTableFollowsTheContainersOrder) {
    std::vector<std::string> names;
    for (std::string_view n : MachineState::machineSections())
        names.emplace_back(n);
    EXPECT_EQ(names, kMachineSections);
}

TEST_F(MachineStateTest, CaptureListsTheSectionsInTableOrderWithTheTitleLast) {
    StateFile::OpenError error;
    std::optional<StateFile> without = StateFile::open(capture(), error);
    ASSERT_TRUE(without) << error;
    EXPECT_EQ(without->names(), kMachineSections);

    runtime.port = &port;
    std::optional<StateFile> with = StateFile::open(capture(), error);
    ASSERT_TRUE(with) << error;
    std::vector<std::string> withTitle = kMachineSections;
    withTitle.push_back("title");
    EXPECT_EQ(with->names(), withTitle);
    const std::span<const std::uint8_t> title = *with->titlePayload();
    EXPECT_EQ(Bytes(title.begin(), title.end()), (Bytes{1, 2, 0, 0, 0, 7, 0, 0, 0}))
        << "envelope 1, version 2";

    port.refusal = "fake.port: busy";
    std::string captureError = "stale";
    EXPECT_FALSE(MachineState(*game).capture(captureError));
    EXPECT_EQ(captureError, "the title's native state refused to save: fake.port: busy");
}

TEST_F(MachineStateTest, RestoreChecksRefuseBeforeAnythingChanges) {
    runtime.port = &port;
    const Bytes withTitle = capture();
    runtime.port = nullptr;
    const Bytes plain = capture();
    const std::string sectionsWithoutCd = std::to_string(kMachineSections.size() - 1);
    const std::string sectionsWithoutTwo = std::to_string(kMachineSections.size() - 2);
    auto title = [](Bytes payload) { return std::pair{std::string("title"), std::move(payload)}; };
    struct Case {
        const char* what;
        bool withPort;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"no cd", false, rebuilt(plain, {"cd"}),
         "the file carries " + sectionsWithoutCd +
             " sections and none of them is 'cd', which this machine needs"},
        {"neither gte nor cd", false, rebuilt(plain, {"cd", "gte"}),
         "the file carries " + sectionsWithoutTwo +
             " sections and none of them is 'gte', which this machine needs"},
        {"a title section without a port, sections missing too", false, rebuilt(withTitle, {"cd", "ram"}),
         "this file carries a title state section and this title declares none "
         "(GameRuntime::nativeState(Core &) "
         "returns null); loading it would resume a guest whose native owners are at their power-on values"},
        {"a port without a title section", true, rebuilt(withTitle, {"title"}),
         "this title owns native state (section 'fake.port' version 2) and this file carries no title "
         "section; "
         "loading it would desync on the first field"},
        {"envelope 0 (empty)", true, rebuilt(withTitle, {}, title({})),
         "the title section envelope is 0, this build writes 1"},
        {"envelope 2", true, rebuilt(withTitle, {}, title({2, 2, 0, 0, 0})),
         "the title section envelope is 2, this build writes 1"},
        {"envelope 1 alone", true, rebuilt(withTitle, {}, title({1})),
         "the title section is 1 bytes, too short for its envelope (5 bytes)"},
        {"envelope 1 and three bytes of a version", true, rebuilt(withTitle, {}, title({1, 2, 0, 0})),
         "the title section is 4 bytes, too short for its envelope (5 bytes)"},
        {"version 1", true, rebuilt(withTitle, {}, title({1, 1, 0, 0, 0, 7, 0, 0, 0})),
         "the file's title state is section 'fake.port' version 1; this title writes version 2"},
        {"not a state file", false, Bytes(20, 0), "magic is not PSXSTATE"},
        {"cut inside a section", false, Bytes(plain.begin(), plain.end() - 3),
         "section 'cd' claims 26 bytes but only 23 remain"},
    };
    stir(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime.port = c.withPort ? &port : nullptr;
        const Bytes before = capture();
        std::string error;
        EXPECT_FALSE(MachineState(*game).restore(c.bytes, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(port.loads, 0) << "the title was asked to load";
        EXPECT_EQ(differingSections(capture(), before), std::vector<std::string>{}) << "the machine changed";
    }
}

TEST_F(MachineStateTest, ARefusalWhileApplyingKeepsWhatWasAppliedAndSkipsCompletion) {
    runtime.port = &port;
    stir(1);
    const Bytes dmaBroken = rebuilt(capture(), {}, std::pair{std::string("dma"), Bytes{7}});
    stir(2);
    port.value = 99;
    {
        std::fstream card(dir / "card.mcr", std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(card);
        card.seekp(0x2000);
        card.put(0x5A);
    }
    std::string error;
    EXPECT_FALSE(MachineState(*game).restore(dmaBroken, error));
    EXPECT_EQ(error, "dma section layout 7, this build writes 8");
    EXPECT_EQ(port.value, 7u) << "the title's section is applied first";
    EXPECT_EQ(game->stockCd.position, 1001) << "cd is applied before dma";
    EXPECT_EQ(game->sio0.rx, 0x21) << "sio is applied before dma";
    EXPECT_EQ(game->hle.I_MASK, 0x56u) << "hle is applied before dma";
    EXPECT_TRUE(std::filesystem::exists(dir / "card.mcr.before-state")) << "card is applied before dma";
    EXPECT_EQ(game->core.dma.channels[2].madr, 0x80100020u) << "dma refused whole";
    EXPECT_EQ(game->cdController.index, 2u) << "cdc comes after dma";
    EXPECT_EQ(game->core.regs.r[8], 0x1236u) << "cpu comes last";
    EXPECT_EQ(port.restoredCalls, 0);
}

// Stored values no console gives, which broke the machine run on after the load: each is held to what its
// register holds or refuses the load whole. Either way the machine then takes the next GP0 word, draws a
// textured sprite, reads ready, ends a field and seals the record; after a refused card image the card
// starts again as the next run would; and what the machine then saves loads again.
TEST_F(MachineStateTest, ALoadedMachineRunsOnAndWhatItSavesLoadsAgain) {
    struct Patch {
        const char* entry;
        std::uint64_t value;
        std::uint32_t at = 0;
    };
    const struct {
        const char* what;
        std::vector<Patch> gpu;
        bool notACard;
        bool accepted;
    } cases[] = {
        {"a texture window wider than its registers", {{"tww", 0x20}, {"twh", 0xFF}, {"twx", 0x3F}}, false, true},
        {"a FIFO read position past its write position with nothing queued",
         {{"BlitterFIFO.read_pos", 0x1C}, {"BlitterFIFO.write_pos", 0}, {"BlitterFIFO.in_count", 0},
          {"&BlitterFIFO.data[0]", 0xE30FFFFF, 28 * 4}},
         false, false},
        {"three words queued between equal FIFO positions",
         {{"BlitterFIFO.read_pos", 4}, {"BlitterFIFO.write_pos", 4}, {"BlitterFIFO.in_count", 3},
          {"&BlitterFIFO.data[0]", 0x2C808080, 4 * 4}},
         false, false},
        {"a field of 2^32 - 1 lines", {{"LinesPerField", 0xFFFFFFFF}}, false, false},
        {"a line clock of 2^32 - 1", {{"LineClockCounter", 0xFFFFFFFF}, {"LinePhase", 0}}, false, false},
        {"an unknown multi-word state", {{"InCmd", 3}}, false, false},
        {"an upload that never ends",
         {{"InCmd", 4}, {"FBRW_X", 0}, {"FBRW_Y", 0}, {"FBRW_W", 0xFFFFFF00}, {"FBRW_H", 0xFFFFFF00},
          {"FBRW_CurX", 16}, {"FBRW_CurY", 16}},
         false, false},
        {"a card image that is not a card", {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psx::gpu::GpuDevice& gpu = game->core.gpuDevice();
        const Bytes image = capture();
        psx::state::StateFile::OpenError openError;
        std::optional<psx::state::StateFile> file = psx::state::StateFile::open(image, openError);
        ASSERT_TRUE(file) << openError;
        Bytes changed;
        if (c.notACard) {
            const auto card = *file->section("card");
            Bytes payload(card.begin(), card.end());
            payload[5] = 'X';
            changed = rebuilt(image, {}, std::make_pair(std::string("card"), payload));
        } else {
            const auto section = *file->section("gpu");
            // The GPU core's stream follows the payload's layout byte and the stream's length.
            Bytes payload(section.begin(), section.end());
            for (const Patch& p : c.gpu)
                patchCoreStream(std::span(payload).subspan(5), p.entry, p.value, p.at);
            changed = rebuilt(image, {}, std::make_pair(std::string("gpu"), payload));
        }
        std::string error;
        EXPECT_EQ(MachineState(*game).restore(changed, error).has_value(), c.accepted) << error;

        // The next GP0 word, then a textured sprite of direct texels under the loaded window.
        std::uint64_t now = gpu.clockTicks().value_or(0);
        gpu.advanceTo(now);
        for (std::uint32_t word : {0xE5000000u, 0xE3000000u, 0xE4000000u | 1023u | 511u << 10,
                                   0xE1000000u | 2u << 7, 0x65000000u, 0x00640000u, 0x00000000u, 0x00010010u})
            gpu.gp0(word, psx::gpu::Gp0Origin{});
        EXPECT_NE(gpu.status(now) & (1u << 26), 0u) << "ready for the next command";
        // A field's worth of clock brings the line count round to 0.
        bool wrapped = false;
        for (std::uint32_t last = GPU_GetScanlineNum(), until = 0; !wrapped && until < 700000; until += 1000) {
            now += 1000;
            gpu.advanceTo(now);
            wrapped = GPU_GetScanlineNum() < last;
            last = GPU_GetScanlineNum();
        }
        EXPECT_TRUE(wrapped) << "the display stands still";
        game->framePresenter.commit(&game->core, 1);

        // The card starts again as the next run would start it.
        if (c.notACard) {
            game.reset();
            buildGame();
            game->memcard.init();
            EXPECT_FALSE(game->memcard.refused());
        }
        const Bytes again = capture();
        ASSERT_TRUE(MachineState(*game).restore(again, error)) << error;
        EXPECT_EQ(differingSections(capture(), again), std::vector<std::string>{});
    }
}

TEST_F(MachineStateTest, ACaptureRestoresWholeAndReportsItsOutcome) {
    runtime.port = &port;
    stir(3);
    const Bytes image = capture();
    std::string error;
    ASSERT_TRUE(MachineState(*game).restore(image, error)) << error;
    ASSERT_EQ(differingSections(capture(), image), std::vector<std::string>{})
        << "capture, restore, capture is the same image";

    stir(4);
    port.value = 11;
    game->core.ownerLedger.noteStore({0x80001000, 4});
    ASSERT_NE(game->core.ownerLedger.ownerOf(0x80001000), 0u);
    RecordingInvalidation invalidation;
    game->core.setCodeInvalidation(&invalidation);
    const int restoredBefore = port.restoredCalls;
    const std::optional<psx::state::StateOutcome> outcome = MachineState(*game).restore(image, error);
    ASSERT_TRUE(outcome) << error;
    std::vector<std::string> withTitle = kMachineSections;
    withTitle.push_back("title");
    EXPECT_EQ(outcome->sections, withTitle);
    EXPECT_EQ(outcome->bytes, image.size());
    EXPECT_EQ(outcome->invalidationRanges, 2u);
    EXPECT_EQ(outcome->field, game->timing.displayField().field);
    EXPECT_EQ(invalidation.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                       {0x00000000, 0x00200000}, {0x1F800000, 0x1F800400}}));
    EXPECT_EQ(invalidation.sources,
              (std::vector<psx::cpu::ExecutableWriteSource>{psx::cpu::ExecutableWriteSource::savestate,
                                                            psx::cpu::ExecutableWriteSource::savestate}));
    EXPECT_EQ(game->core.ownerLedger.ownerOf(0x80001000), 0u) << "the owner ledger is cleared";
    EXPECT_EQ(game->core.ram[0x1000], 0x5D);
    EXPECT_EQ(port.value, 7u);
    EXPECT_EQ(port.restoredCalls, restoredBefore + 1);
    EXPECT_EQ(differingSections(capture(), image), std::vector<std::string>{});
}

// Saved at one field and restored into a machine at another: the outcome names the field the machine
// is at now, and the record path's plan is latched from the restored display, not left at the one before.
TEST_F(MachineStateDisplayTest, ARestoreReportsItsFieldAndLatchesTheRestoredDisplay) {
    Core& core = game->core;
    core.gpuDevice().gp1(0x07000000u | 256u << 10 | 16u, 0); // 240 lines
    core.gpuDevice().gp1(0x08000003u, 0);                    // 640 pixels wide
    advanceToField(3);
    const Bytes image = capture();
    advanceToField(8);
    // The running machine shows another display, latched before the restore; the clock stood still from
    // here on, so no presentation reaches the render state.
    core.gpuDevice().gp1(0x08000001u, 0);
    game->attachRenderDevice(device);
    psx::present::latchRecordDisplay(core, {320, 240});
    ASSERT_EQ(game->guestProjection.nativeWidth, 320);

    std::string error;
    const std::optional<psx::state::StateOutcome> outcome = MachineState(*game).restore(image, error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(game->timing.displayField().field, 3u);
    EXPECT_EQ(outcome->field, 3u);
    EXPECT_EQ(game->guestProjection.nativeWidth, 640) << "the restored display is latched";
    EXPECT_EQ(game->guestProjection.nativeHeight, 240);
}

// The title's in-between replay forgets its samples and its pending interval on a restore: the machine
// they came from is gone. Without the restore the same steps leave an interval ready to be shown.
TEST_F(MachineStateTest, ARestoreMakesTheTitlesReplayStartAfresh) {
    const Bytes image = capture();
    game->mods.fps60 = 1;
    const std::uint32_t endNode = 0x00FFFFFF;
    std::memcpy(game->core.ram + (EndNodeSection::kChain & 0x1FFFFF), &endNode, 4);
    const EndNodeSection section;
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restored between the draw and its seal" : "not restored");
        psx::present::ReplayFrame replay(section, {}, {}, nullptr);
        runtime.replay = &replay;
        advanceToField(game->timing.displayField().field + 1);
        replay.beforeDraw(game->core);
        advanceToField(game->timing.displayField().field + 2);
        replay.beforeDraw(game->core);
        ASSERT_EQ(replay.counters().intervalsReplayed, 1u);
        ASSERT_EQ(replay.motion().samplesHeld(), 2);
        if (restore) {
            std::string error;
            ASSERT_TRUE(MachineState(*game).restore(image, error)) << error;
        }
        EXPECT_EQ(replay.motion().samplesHeld(), restore ? 0 : 2);
        replay.sealed(game->core, 9, true);
        const psx::present::ReplayFrame::Set* set = replay.setFor(9);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->fields, restore ? 0 : 2) << "the drawn interval is replayed only without a restore";
        runtime.replay = nullptr;
    }
}

TEST_F(MachineStateTest, ATitleThatRefusesToLoadEndsTheRestoreBeforeAnySection) {
    runtime.port = &port;
    stir(5);
    const Bytes image = rebuilt(capture(), {}, std::pair{std::string("title"), Bytes{1, 2, 0, 0, 0, 7}});
    stir(6);
    std::string error;
    EXPECT_FALSE(MachineState(*game).restore(image, error));
    EXPECT_EQ(error, "the title's native state refused to load: fake.port: short");
    EXPECT_EQ(game->stockCd.position, 1006) << "no machine section is applied";
    EXPECT_EQ(port.restoredCalls, 0);
}

} // namespace
} // namespace zentrix::test
