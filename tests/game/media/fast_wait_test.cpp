// The fast disc waits on the synthetic title: its request routines load from the synthetic disc within one
// guest call through the title's override table, the game's ready callbacks copying each sector with
// CdGetSector; the policies behind CdReady, CdControl, CdControlB and CdGetSector; the refusals; and, with
// the setting off, the game's own routines.
#include "execution/guest_execution.h"
#include "execution/native_overrides.h"
#include "media/fast_wait.h"
#include "media/stream_interrupt.h"
#include "runtime/session.h"

#include "cvar_layer.h"
#include "guest_fixture.h"
#include "log_capture.h"
#include "mips_asm.h"
#include "synthetic_title.h"

#include "cpu/native_dispatch.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zentrix::test::synthetic {
namespace {

namespace fw = kr::fast_wait;
using psx::cpu::ExecutableWriteSource;

// The guest caller of the tests' calls; only the stream interrupt's CdReady returns to its own edge.
constexpr std::uint32_t kCaller = 0x80012000;

class FastWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(title.boot()); }

    Core& core() { return title.core(); }
    fw::State& state() { return kr::session(core()).fastWait; }
    std::uint32_t reg(std::uint32_t r) { return core().regs.r[r]; }
    void poke32(std::uint32_t address, std::uint32_t value) {
        core().mem_w32(address, value, ExecutableWriteSource::debugger);
    }
    void poke8(std::uint32_t address, std::uint8_t value) {
        core().mem_w8(address, value, ExecutableWriteSource::debugger);
    }
    // A guest call of `entry` from kCaller with the arguments given.
    void call(std::uint32_t entry, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0) {
        core().regs.r[mips::a0] = a0;
        core().regs.r[mips::a1] = a1;
        core().regs.r[mips::a2] = a2;
        core().regs.r[mips::ra] = kCaller;
        kr::guest::callWithoutKnownReturn(&core(), entry);
    }
    // The raw sector at lba, as the disc image holds it.
    std::array<std::uint8_t, fw::kRawSectorBytes> raw(std::uint32_t lba) {
        std::array<std::uint8_t, fw::kRawSectorBytes> sector{};
        EXPECT_TRUE(title.game().disc.readRaw(lba, sector.data(), fw::kRawSectorBytes));
        return sector;
    }

    SyntheticTitle title;
};

// A request of the table, delivered by the direct or the archive routine.
struct LoadRow {
    const char* name;
    std::uint32_t routine;
    std::uint32_t request;
    std::uint32_t sectors;
};

class FastWaitLoad : public FastWait, public ::testing::WithParamInterface<LoadRow> {};

TEST_P(FastWaitLoad, DeliversTheRequestsSectorsWithinOneGuestCall) {
    const LoadRow& row = GetParam();
    const std::uint32_t sp0 = reg(mips::sp);
    const std::uint32_t s0 = reg(mips::s0);
    clearCallLog(core());
    call(row.routine, row.request);

    const fw::State& s = state();
    EXPECT_EQ(s.phase, fw::kIdle);
    EXPECT_EQ(s.completed, 1u);
    EXPECT_EQ(s.sectors, row.sectors);
    EXPECT_EQ(s.request, row.request);
    EXPECT_EQ(core().mem_r8(fw::kRequestState), 2);
    // The registers are those the request routine returned with: its table reads in t2 and t3, which the
    // ready callbacks overwrite, are back.
    const std::uint32_t entry = kRequestTable + 12 * row.request;
    EXPECT_EQ(reg(mips::t2), core().mem_r32(entry));
    EXPECT_EQ(reg(mips::t3), core().mem_r32(entry + 4));
    EXPECT_EQ(reg(mips::sp), sp0);
    EXPECT_EQ(reg(mips::s0), s0);
    EXPECT_EQ(reg(mips::ra), kCaller);
    // Each sector arrived: the header words, then 512 data words behind the previous sector's.
    for (std::uint32_t i = 0; i < row.sectors; ++i) {
        const auto sector = raw(s.lba + i);
        std::vector<std::uint8_t> loaded(2048);
        core().readBytes(kLoadBuffer + 2048 * i, loaded);
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), sector.begin() + 24)) << "sector " << i;
    }
    // No drive command reached the game's CD library.
    EXPECT_TRUE(callsOf(core(), fw::kCdReady).empty());
    EXPECT_TRUE(callsOf(core(), fw::kCdControl).empty());
    EXPECT_TRUE(callsOf(core(), fw::kCdGetSector).empty());
    const std::vector<LoggedCall> issues = callsOf(core(), fw::kIssueLocation);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].a0, s.lba);
    EXPECT_EQ(issues[0].a1, fw::kLocation);
    EXPECT_EQ(issues[0].ra, row.routine == fw::kDirectRequest ? 0x800139A0u : 0x80013DD8u);
    if (row.routine == fw::kArchiveRequest) {
        EXPECT_EQ(callsOf(core(), fw::kArchivePostprocess).size(), row.sectors);
        EXPECT_EQ(core().mem_r8(fw::kRingPending), 0);
        EXPECT_EQ(core().mem_r8(fw::kRingProducer), core().mem_r8(fw::kRingConsumer));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FastWaitLoad,
    ::testing::Values(LoadRow{"OneByteIsOneSector", fw::kDirectRequest, kRequestOneByte, 1},
                      LoadRow{"BytesOfOneSector", fw::kDirectRequest, kRequestOneSector, 1},
                      LoadRow{"OneByteMoreIsTwoSectors", fw::kDirectRequest, kRequestFile2049, 2},
                      LoadRow{"ArchiveOfThreeSectors", fw::kArchiveRequest, kRequestThreeSectorFile, 3},
                      LoadRow{"ArchiveOf2049Bytes", fw::kArchiveRequest, kRequestFile2049, 2}),
    [](const ::testing::TestParamInfo<LoadRow>& info) { return std::string(info.param.name); });

TEST_F(FastWait, TheThreeSectorFileArrivesWithItsBytes) {
    LogCapture log(tallow::Level::info);
    call(fw::kDirectRequest, kRequestThreeSectorFile);
    EXPECT_EQ(log.count("[kr-fastwait] direct CD request 0x80013890 completed synchronously: request 1 LBA " +
                        std::to_string(title.layout().threeSectorLba) + " bytes 6144 sectors 3"),
              1u);
    std::vector<std::uint8_t> loaded(3 * 2048);
    core().readBytes(kLoadBuffer, loaded);
    for (std::uint32_t i = 0; i < loaded.size(); ++i)
        ASSERT_EQ(loaded[i], threeSectorByte(i)) << "byte " << i;
    EXPECT_EQ(state().bytes, 3u * 2048);
    EXPECT_EQ(state().lba, title.layout().threeSectorLba);
}

// One load of the 3-sector file with the setting on and off. On, the request routine's call reads it from
// the disc image; off, the request is only issued, and the CD library's read service then takes its sectors
// from the emulated drive, the game's CdGetSector reading the drive's data FIFO. The same bytes arrive.
struct DriveRow {
    const char* name;
    const char* setting;
    std::uint32_t routine;
    std::uint32_t completed;     // synchronous loads
    std::uint32_t driveSectors;  // sectors the drive handed over
    std::size_t guestSectorReads; // calls of the game's CdGetSector
};

class FastWaitDrive : public FastWait, public ::testing::WithParamInterface<DriveRow> {};

TEST_P(FastWaitDrive, TheThreeSectorFileArrivesWithItsBytesEitherWay) {
    const DriveRow& row = GetParam();
    CvarLayer setting("ZENTRIX_KR_FASTWAIT", row.setting);
    clearCallLog(core());
    call(row.routine, kRequestThreeSectorFile);
    // The drive takes fields of emulated time over the sectors: the service runs as a resumable call.
    core().regs.r[mips::ra] = kCaller;
    kr::guest::callWithRegisterReturn(&core(), kCdReadService);
    EXPECT_EQ(core().mem_r8(fw::kRequestState), 2);
    std::vector<std::uint8_t> loaded(3 * 2048);
    core().readBytes(kLoadBuffer, loaded);
    for (std::uint32_t i = 0; i < loaded.size(); ++i)
        ASSERT_EQ(loaded[i], threeSectorByte(i)) << "byte " << i;
    EXPECT_EQ(state().completed, row.completed);
    EXPECT_EQ(core().mem_r32(kDriveSectors), row.driveSectors);
    // Each sector's header and subheader, then its data.
    EXPECT_EQ(callsOf(core(), fw::kCdGetSector).size(), row.guestSectorReads);
    std::vector<std::uint8_t> header(12);
    core().readBytes(kHeaderBuffer, header);
    const auto last = raw(title.layout().threeSectorLba + 2);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), last.begin() + 12)) << "the last sector's header";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, FastWaitDrive,
    ::testing::Values(DriveRow{"DirectFromTheImage", "1", fw::kDirectRequest, 1, 0, 0},
                      DriveRow{"DirectThroughTheDrive", "0", fw::kDirectRequest, 0, 3, 6},
                      DriveRow{"ArchiveThroughTheDrive", "0", fw::kArchiveRequest, 0, 3, 6}),
    [](const ::testing::TestParamInfo<DriveRow>& info) { return std::string(info.param.name); });

TEST_F(FastWait, WithTheSettingOffEveryEntryRunsTheGamesOwnRoutine) {
    CvarLayer off("ZENTRIX_KR_FASTWAIT", "0");
    clearCallLog(core());
    call(fw::kDirectRequest, kRequestOneSector);
    call(fw::kArchiveRequest, kRequestOneSector);
    call(fw::kLoadingPresentationWait);
    call(fw::kCdGetSector, kLoadBuffer, 512);
    EXPECT_EQ(state().completed, 0u);
    EXPECT_EQ(state().removedWaits, 0u);
    EXPECT_EQ(state().phase, fw::kIdle);
    // The game's setups issued their own commands; the request stays issued, for the drive to deliver.
    EXPECT_EQ(callsOf(core(), fw::kDirectCdSetup).size(), 1u);
    EXPECT_EQ(callsOf(core(), fw::kArchiveCdSetup).size(), 1u);
    EXPECT_EQ(callsOf(core(), fw::kIssueLocation).size(), 2u);
    EXPECT_EQ(callsOf(core(), fw::kCdControl).size(), 4u);
    EXPECT_EQ(callsOf(core(), fw::kLoadingPresentationWait).size(), 1u);
    EXPECT_EQ(callsOf(core(), fw::kCdGetSector).size(), 1u);
    EXPECT_TRUE(callsOf(core(), fw::kDirectReadyCallback).empty());
    EXPECT_EQ(core().mem_r8(fw::kRequestState), 1);
}

TEST_F(FastWait, ThePresentationWaitReturnsAtOnce) {
    clearCallLog(core());
    tallow::enable_channel("kr-fastwait", true);
    LogCapture log(tallow::Level::debug);
    call(fw::kLoadingPresentationWait);
    tallow::enable_channel("kr-fastwait", false);
    EXPECT_EQ(state().removedWaits, 1u);
    EXPECT_TRUE(callLog(core()).empty());
    EXPECT_EQ(log.count("[kr-fastwait] removed retail loading-presentation wait 0x80013530"), 1u);
}

TEST_F(FastWait, ACallbackReadsTheSectorFromByteTwelveToItsEnd) {
    // No header words: the first read starts at byte 12.
    poke32(kHeaderWords, 0);
    poke32(kExtraWords, 73);
    call(fw::kDirectRequest, kRequestOneSector);
    const auto sector = raw(title.layout().threeSectorLba);
    std::vector<std::uint8_t> loaded(2048 + 292);
    core().readBytes(kLoadBuffer, loaded);
    EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), sector.begin() + 12));
    EXPECT_EQ(state().cursor, 2352u);
}

TEST_F(FastWait, ACopyGoesWhereverTheCallbackPointsIt) {
    // The sector's data from 0x1F800200: its first 512 bytes end the scratchpad, the rest go on past it
    // through the memory map, as the game's own copy would.
    poke32(kLoadDestination, 0x1F800200);
    call(fw::kDirectRequest, kRequestOneSector);
    EXPECT_EQ(state().completed, 1u);
    EXPECT_EQ(core().mem_r8(fw::kRequestState), 2);
    const auto sector = raw(title.layout().threeSectorLba);
    std::vector<std::uint8_t> scratch(512);
    core().readBytes(0x1F800200, scratch);
    EXPECT_TRUE(std::equal(scratch.begin(), scratch.end(), sector.begin() + 24));
}

TEST_F(FastWait, CdGetSectorOutsideALoadRunsTheGamesRoutine) {
    clearCallLog(core());
    call(fw::kCdGetSector, kLoadBuffer, 512);
    EXPECT_EQ(callsOf(core(), fw::kCdGetSector).size(), 1u);
    EXPECT_EQ(reg(mips::v0), 1u);
}

// A policy call during a load: the phase, the entry, its arguments, and v0 or the refusal.
struct PolicyRow {
    const char* name;
    std::uint8_t phase;
    std::uint32_t entry;
    std::uint32_t a0;
    std::uint32_t a2;
    std::uint32_t v0;
    const char* refusal; // null: answered
};

class FastWaitPolicy : public FastWait, public ::testing::WithParamInterface<PolicyRow> {};

// Where a CdControlB Getstat writes its drive status.
constexpr std::uint32_t kResultByte = 0x801BF000;

TEST_P(FastWaitPolicy, AnswersOrRefusesDuringALoad) {
    const PolicyRow& row = GetParam();
    constexpr std::uint32_t kResult = kResultByte;
    poke8(kResult, 0xEE);
    clearCallLog(core());
    state().phase = row.phase;
    if (row.refusal != nullptr) {
        EXPECT_DEATH(call(row.entry, row.a0, 0, row.a2), row.refusal);
        state().phase = fw::kIdle;
        return;
    }
    call(row.entry, row.a0, 0, row.a2);
    state().phase = fw::kIdle;
    EXPECT_EQ(reg(mips::v0), row.v0);
    EXPECT_TRUE(callLog(core()).empty()) << "the game's routine ran";
    EXPECT_EQ(core().mem_r8(kResult), row.a2 == kResult ? 2 : 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FastWaitPolicy,
    ::testing::Values(
        PolicyRow{"GetstatWritesTheStatusByte", fw::kIssuing, fw::kCdControlB, 1, kResultByte, 1, nullptr},
        PolicyRow{"GetstatWithoutResult", fw::kDelivering, fw::kCdControlB, 1, 0, 1, nullptr},
        PolicyRow{"BlockingSetlocRefused", fw::kIssuing, fw::kCdControlB, 2, 0, 0,
                  "CdControlB refused: unexpected command in synchronous loader scope"},
        PolicyRow{"ReadyDataWhileIssuing", fw::kIssuing, fw::kCdReady, 6, 0, 1, nullptr},
        PolicyRow{"ReadyDataWhileDeliveringRefused", fw::kDelivering, fw::kCdReady, 6, 0, 0,
                  "CdReady refused: unexpected synchronous mode"},
        PolicyRow{"ReadyPollWhileIssuing", fw::kIssuing, fw::kCdReady, 1, 0, 0, nullptr},
        PolicyRow{"ReadyPollWhileDelivering", fw::kDelivering, fw::kCdReady, 1, 0, 1, nullptr},
        PolicyRow{"ReadyOtherModeRefused", fw::kIssuing, fw::kCdReady, 0, 0, 0,
                  "CdReady refused: unexpected synchronous mode"},
        PolicyRow{"Setloc", fw::kIssuing, fw::kCdControl, 2, 0, 1, nullptr},
        PolicyRow{"ReadN", fw::kIssuing, fw::kCdControl, 6, 0, 1, nullptr},
        PolicyRow{"Pause", fw::kDelivering, fw::kCdControl, 9, 0, 1, nullptr},
        PolicyRow{"Setmode", fw::kIssuing, fw::kCdControl, 14, 0, 1, nullptr},
        PolicyRow{"GetlocLRefused", fw::kIssuing, fw::kCdControl, 0x10, 0, 0,
                  "CdControl refused: unexpected command in synchronous loader scope"},
        PolicyRow{"SectorWhileIssuingRefused", fw::kIssuing, fw::kCdGetSector, kLoadBuffer, 0, 0,
                  "CdGetSector refused: sector requested outside callback delivery"}),
    [](const ::testing::TestParamInfo<PolicyRow>& info) { return std::string(info.param.name); });

// A load that its request or the fixture's knobs make go wrong, and its refusal.
struct RefusalRow {
    const char* name;
    std::uint32_t routine;
    std::uint32_t request;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words; // knob words set before the load
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes;
    const char* refusal;
};

class FastWaitRefusal : public FastWait, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(FastWaitRefusal, EndsTheProcessNamingTheLoad) {
    const RefusalRow& row = GetParam();
    for (const auto& [address, value] : row.words)
        poke32(address, value);
    for (const auto& [address, value] : row.bytes)
        poke8(address, value);
    EXPECT_DEATH(call(row.routine, row.request), row.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, FastWaitRefusal,
    ::testing::Values(
        RefusalRow{"ZeroBytes", fw::kDirectRequest, kRequestZeroBytes, {}, {},
                   "\\[kr-fastwait:error\\] synchronous request refused: retail request table reports zero bytes "
                   "\\(request=5 LBA=[0-9]+ bytes=0 sectors=0 phase=0\\)"},
        RefusalRow{"BytesOverflowRounding", fw::kDirectRequest, kRequestOverflowingBytes, {}, {},
                   "synchronous request refused: retail request byte count overflows sector rounding"},
        RefusalRow{"RequestIdBeyondTheTable", fw::kDirectRequest, 256, {}, {},
                   "synchronous request refused: request id is not an 8-bit retail table index "
                   "\\(request=256 "},
        RefusalRow{"SecondReadBeyondTheSector", fw::kDirectRequest, kRequestOneSector,
                   {{kHeaderWords, 0}, {kExtraWords, 146}}, {},
                   "CdGetSector refused: guest callback read beyond the current raw sector"},
        RefusalRow{"RingStillPendingAfterSixteen", fw::kArchiveRequest, kRequestOneSector, {{kRingPushes, 17}}, {},
                   "archive CD request 0x80013AD8 refused: archive postprocess ring did not drain within its "
                   "16-slot bound"},
        RefusalRow{"RingCountsDiverged", fw::kArchiveRequest, kRequestOneSector, {}, {{fw::kRingConsumer, 9}},
                   "archive CD request 0x80013AD8 refused: archive postprocess producer and consumer counts "
                   "diverged"},
        RefusalRow{"CompleteBeforeTheLastSector", fw::kDirectRequest, kRequestFile2049, {{kBytesPerSector, 4096}},
                   {}, "direct CD request 0x80013890 refused: guest callback completed before the table-derived "
                       "byte length \\(request=4 LBA=[0-9]+ bytes=2049 sectors=1 phase=2\\)"},
        RefusalRow{"NotCompleteAfterTheLastSector", fw::kDirectRequest, kRequestFile2049, {{kBytesPerSector, 1024}},
                   {}, "guest callback did not publish terminal state 2 at the table-derived bound"}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

TEST_F(FastWait, SixteenRingEntriesPerSectorDrain) {
    poke32(kRingPushes, 16);
    clearCallLog(core());
    call(fw::kArchiveRequest, kRequestFile2049);
    EXPECT_EQ(state().completed, 1u);
    EXPECT_EQ(callsOf(core(), fw::kArchivePostprocess).size(), 32u);
}

TEST_F(FastWait, ANestedRequestIsRefused) {
    state().phase = fw::kDelivering;
    EXPECT_DEATH(call(fw::kArchiveRequest, kRequestOneSector),
                 "archive CD request 0x80013AD8 refused: nested synchronous request");
    state().phase = fw::kIdle;
}

// A drive that keeps reporting its shell open holds the archive setup in its status loop for good; once
// the loop has polled past the end of its field for the spin detector's windows, the run ends there.
TEST_F(FastWait, AShellThatNeverClosesEndsAtTheSpinDetector) {
    poke32(kDriveStatus, 0x40);
    CvarLayer window("ZENTRIX_SPIN_TICKS", "2000");
    CvarLayer runs("ZENTRIX_SPIN_RUNS", "3");
    EXPECT_EXIT(call(fw::kArchiveRequest, kRequestOneSector), ::testing::ExitedWithCode(137),
                "\\[spin:error\\] FATAL: guest burned instruction time without yielding to the host .*anchor "
                "pc=0x80013DE0, last pc=0x80013DE0, ~6000 instructions");
}

// A machine bound to no Game. The loads and the two CD setups refuse it by name; the policies and the
// presentation wait reach the load's state through the title's session lookup, which refuses it as it
// refuses every title entry, and the presentation wait with the setting off runs the game's own routine
// without looking.
int g_unboundSupers = 0;
unsigned unboundSuper(Core*) {
    ++g_unboundSupers;
    return 0;
}
void unboundRoutine(Core*) {}

struct UnboundRow {
    const char* name;
    const char* fastWait;
    std::function<void(Core*)> entry;
    const char* refusal; // null: the game's own routine runs
};

class FastWaitUnbound : public ::testing::TestWithParam<UnboundRow> {};

TEST_P(FastWaitUnbound, IsRefusedWhereTheLoaderLooksAtItsState) {
    const UnboundRow& row = GetParam();
    CvarLayer setting("ZENTRIX_KR_FASTWAIT", row.fastWait);
    TestRuntime runtime;
    auto bare = std::make_unique<Core>(runtime);
    g_unboundSupers = 0;
    if (row.refusal != nullptr) {
        EXPECT_DEATH(row.entry(bare.get()), row.refusal);
        return;
    }
    row.entry(bare.get());
    EXPECT_EQ(g_unboundSupers, 1);
}

const fw::SynchronousLoad kUnboundLoad{unboundRoutine, unboundRoutine, nullptr, fw::kDirectReadyCallback,
                                       "direct CD request 0x80013890"};
constexpr char kNoSession[] = "\\[kr-runtime:error\\] kr::Session is absent from the Game";

INSTANTIATE_TEST_SUITE_P(
    Entries, FastWaitUnbound,
    ::testing::Values(
        UnboundRow{"Load", "1", [](Core* c) { fw::load_synchronously(c, kUnboundLoad); },
                   "\\[kr-fastwait:error\\] direct CD request 0x80013890 requires a bound Core/Game"},
        UnboundRow{"DirectSetup", "1",
                   [](Core* c) {
                       fw::direct_cd_setup(c, unboundSuper, unboundRoutine, unboundRoutine, unboundRoutine,
                                           unboundRoutine);
                   },
                   "\\[kr-fastwait:error\\] direct CD setup requires a bound Core/Game"},
        UnboundRow{"ArchiveSetup", "1",
                   [](Core* c) {
                       fw::archive_cd_setup(c, unboundSuper, unboundRoutine, unboundRoutine, unboundRoutine,
                                            unboundRoutine);
                   },
                   "\\[kr-fastwait:error\\] archive CD setup requires a bound Core/Game"},
        UnboundRow{"CdReady", "1", [](Core* c) { fw::cd_ready(c, unboundSuper); }, kNoSession},
        UnboundRow{"CdControl", "1", [](Core* c) { fw::cd_control(c, unboundSuper, false); }, kNoSession},
        UnboundRow{"CdControlB", "1", [](Core* c) { fw::cd_control(c, unboundSuper, true); }, kNoSession},
        UnboundRow{"CdGetSector", "1", [](Core* c) { fw::cd_get_sector(c, unboundSuper); }, kNoSession},
        UnboundRow{"PresentationWait", "1", [](Core* c) { fw::loading_presentation_wait(c, unboundSuper); },
                   kNoSession},
        UnboundRow{"PresentationWaitWithTheSettingOff", "0",
                   [](Core* c) { fw::loading_presentation_wait(c, unboundSuper); }, nullptr}),
    [](const ::testing::TestParamInfo<UnboundRow>& info) { return std::string(info.param.name); });

// The override table's rows of the display initialisation, the GPU time-out, the fast waits and the music
// steps' CdSync.
TEST_F(FastWait, EachRowSitsAtItsOwnAddressWithAnySetting) {
    struct Row {
        std::uint32_t address;
        const char* name;
    };
    const Row rows[] = {
        {0x800185f8, "display_init::initialize"},     {0x800ecb38, "gpu_timeout::setAlarm"},
        {0x80013890, "fast_wait::directRequest"},     {0x80013968, "fast_wait::directCdSetup"},
        {0x80013ad8, "fast_wait::archiveRequest"},    {0x80013da8, "fast_wait::archiveCdSetup"},
        {0x80013530, "fast_wait::loadingPresentation"}, {0x800e5d40, "fast_wait::CdReady"},
        {0x800e5d90, "fast_wait::CdControl"},         {0x800e5ff4, "fast_wait::CdControlB"},
        {0x800e6158, "fast_wait::CdGetSector"},       {0x800e5d20, "music_cd::CdSync"},
    };
    const auto check = [&rows](Core& core) {
        std::vector<std::uint32_t> seen;
        for (const Row& row : rows) {
            const auto image = core.imageCatalog().resolve(row.address);
            ASSERT_TRUE(image.has_value()) << row.name;
            const auto* entry = core.nativeDispatcher().find(psx::cpu::NativeKey{*image, row.address});
            ASSERT_NE(entry, nullptr) << row.name;
            EXPECT_EQ(entry->name, row.name);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), row.address), 0) << row.name;
            seen.push_back(row.address);
        }
    };
    check(core());
    // With every title setting off the same rows are registered.
    CvarLayer fast("ZENTRIX_KR_FASTWAIT", "0");
    CvarLayer wide("ZENTRIX_KR_WIDESCREEN", "0");
    CvarLayer skip("ZENTRIX_KR_SKIP", "0");
    CvarLayer coop("ZENTRIX_KR_COOP", "0");
    SyntheticTitle plain;
    ASSERT_TRUE(plain.boot());
    check(plain.core());
}

TEST_F(FastWait, TheOriginalCdReadyRunsTheGamesBodyWhileThePlainWrapperReachesTheOverride) {
    state().phase = fw::kIssuing;
    clearCallLog(core());
    core().regs.r[mips::a0] = 6;
    core().regs.r[mips::ra] = kCaller;
    kr::native_overrides::cdReady(&core());
    EXPECT_EQ(reg(mips::v0), 1u);
    EXPECT_TRUE(callsOf(core(), fw::kCdReady).empty());
    core().regs.r[mips::a0] = 1;
    core().regs.r[mips::ra] = kCaller;
    // The game's own CdReady answers 0 for mode 1, as the override would while issuing: the call log tells.
    EXPECT_EQ(kr::native_overrides::originalCdReady(&core()), 0u);
    EXPECT_EQ(callsOf(core(), fw::kCdReady).size(), 1u);
    state().phase = fw::kIdle;
}

// The stream interrupt's body: its nonblocking CdReady, from the routine's own return address.
void streamCompletionBody(Core& core) {
    core.regs.r[mips::a0] = 1;
    core.regs.r[mips::a1] = 0x801BF100;
    core.regs.r[mips::ra] = kr::stream_interrupt::kCdReadyReturn;
    kr::guest::callWithoutKnownReturn(&core, fw::kCdReady);
}

TEST_F(FastWait, ACdReadyWithAPendingStreamCompletionNeverReachesTheLoader) {
    // While issuing, the loader would answer this mode-1 call with 0; the completion answers its code.
    state().phase = fw::kIssuing;
    clearCallLog(core());
    core().regs.r[mips::a0] = 3; // the completed interrupt code
    core().regs.r[mips::a1] = 0x801BF200;
    for (std::uint32_t i = 0; i < 8; ++i)
        poke8(0x801BF200 + i, static_cast<std::uint8_t>(0x10 + i));
    kr::stream_interrupt::run(core(), streamCompletionBody);
    state().phase = fw::kIdle;
    EXPECT_EQ(reg(mips::v0), 3u);
    EXPECT_EQ(core().mem_r8(0x801BF100), 0x10);
    EXPECT_TRUE(callLog(core()).empty());
}

} // namespace
} // namespace zentrix::test::synthetic
