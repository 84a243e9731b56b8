// The fault latch without a GPU: submissions fail and fences stay unsignalled by injection, and the
// marker of the runtime's per-user directory is read back.
#include "psx/render/render_device.h"
#include "environment.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::render::FaultCause;
using psx::render::RenderDevice;

// Injects failing submissions and silent fences through the SdlInjection singleton, then checks
// what a RenderDevice makes of them: its latch, the log lines the fixture collects, and the marker
// in a temporary user directory. The fixture resets the injection before and after a test, so a
// test arms what it needs before it submits. The command buffer handed over is a fake handle, and
// no drawing is recorded into it. The fence cases run on a fake clock. The last two tests cover a
// marker left from before and a marker that cannot be written.
SDL_GPUCommandBuffer* fakeCommands() {
    return fakeCommandHandle();
}

constexpr const char* kLatchTail = "the renderer is latched off for the rest of this process";

class RenderFault : public RenderFixture {};

TEST_F(RenderFault, NullCommandBufferLatchesNothing) {
    RenderDevice device;
    // No failure is injected here, so the false results come from the null buffer alone. It counts
    // as a refused call and not as a GPU fault, which is why log and marker must stay untouched.
    EXPECT_FALSE(device.submit(nullptr, "frame"));
    EXPECT_FALSE(device.submitAndWait(nullptr, "frame"));
    EXPECT_FALSE(device.latched());
    EXPECT_TRUE(device.live());
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_TRUE(lines.empty()) << allLines();
}

TEST_F(RenderFault, FirstFailureLatchesAndTheMarkerKeepsTheLatest) {
    auto& in = SdlInjection::get();
    in.failSubmit = true;
    setting("ZENTRIX_SHOW_WINDOW", "1");
    RenderDevice device;
    // Checked before the first failure, so that the false further down can be put down to the
    // latch.
    EXPECT_TRUE(device.shown());

    // The two failures carry different texts so that the latch and the marker can be told apart:
    // the latch must keep the first, "present" with "device lost", and the marker must end with
    // the second.
    in.submitError = "device lost";
    EXPECT_FALSE(device.submit(fakeCommands(), "present"));
    in.submitError = "out of memory";
    EXPECT_FALSE(device.submit(fakeCommands(), "texture upload"));

    EXPECT_TRUE(device.latched());
    EXPECT_EQ(device.cause(), FaultCause::Gpu);
    EXPECT_EQ(device.faultText(), "GPU fault at present: device lost");
    EXPECT_FALSE(device.live());
    EXPECT_FALSE(device.up());
    EXPECT_FALSE(device.shown());
    // Two failures give one latch line but two marker lines, since the latch is announced once
    // while both failures write the marker.
    EXPECT_EQ(count(kLatchTail), 1) << allLines();
    EXPECT_NE(lineWith(kLatchTail).find("[render:error] GPU fault at present: device lost;"),
              std::string::npos);
    EXPECT_EQ(count("GPU fault recorded in " + marker().string()), 2);
    // The whole file is compared, so the second write has to replace the first and not append to
    // it.
    EXPECT_EQ(readFile(marker()), "zentrix GPU fault\nwhere: texture upload\ndetail: out of memory\n");
    // The mask drops the set-id and sticky bits, which say nothing about access. What remains must
    // be 0700, the owner alone.
    EXPECT_EQ(std::filesystem::status(userDir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(RenderFault, ADrawListCycleKeepsItsCauseOverALaterGpuFailure) {
    RenderDevice device;
    device.latchFault(FaultCause::DrawListCycle, "0x800F0000, refused by the ordering-table walk",
                      "node 0x800F0000 links back to itself");
    // Latching this cause writes no marker. The one read at the end therefore comes from the
    // failed submission below.
    EXPECT_FALSE(std::filesystem::exists(marker()));

    SdlInjection::get().failSubmit = true;
    EXPECT_FALSE(device.submit(fakeCommands(), "present"));

    EXPECT_EQ(device.cause(), FaultCause::DrawListCycle);
    EXPECT_EQ(device.faultText(), "draw-list cycle at 0x800F0000, refused by the ordering-table walk: node "
                                  "0x800F0000 links back to itself");
    EXPECT_EQ(count(kLatchTail), 1);
    EXPECT_EQ(readFile(marker()), "zentrix GPU fault\nwhere: present\ndetail: injected submission failure\n");

    // No window was ever made, so the player's message goes to the log only, on one line.
    lines.clear();
    device.reportFaultToPlayer();
    EXPECT_EQ(SdlInjection::get().messageBoxes, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[render:error] zentrix: The game asked to draw a list that never ends, which hangs a "
                      "PlayStation, so it will close. draw-list cycle at 0x800F0000"),
        std::string::npos)
        << lines[0];
}

TEST_F(RenderFault, CausesNameThemselvesAndTellThePlayer) {
    EXPECT_STREQ(psx::render::faultCauseName(FaultCause::Gpu), "GPU fault");
    EXPECT_STREQ(psx::render::faultCauseName(FaultCause::DrawListCycle), "draw-list cycle");
    EXPECT_STREQ(psx::render::faultCauseName(static_cast<FaultCause>(7)), "?");
    EXPECT_STREQ(psx::render::faultCauseSentence(FaultCause::Gpu),
                 "The graphics device failed and the game cannot draw any more, so it will close.");
    EXPECT_STREQ(psx::render::faultCauseSentence(static_cast<FaultCause>(7)), "?");

    RenderDevice device;
    // This title opens the player's message. The draw-list test sets none, and its message opens
    // with "zentrix".
    device.setTitle("Kestrava");
    device.latchFault(FaultCause::Gpu, "control channel", "latched through the control channel");
    device.reportFaultToPlayer();
    EXPECT_NE(
        lineWith("Kestrava: The graphics device failed")
            .find("so it will close. GPU fault at control channel: latched through the control channel"),
        std::string::npos)
        << allLines();
}

// One row of the fence table: how the injected fence behaves and what submitAndWait must return.
// The detail is compared when signalled is false, so the passing rows leave it empty.
struct FenceCase {
    const char* name;
    std::uint64_t budget; // the device's fence budget; 0 for the program's
    bool acquireFails;
    std::uint64_t signalAfter; // ms after the submission; max for never
    bool signalled;
    const char* detail;
};

class FenceWait : public RenderFixture, public ::testing::WithParamInterface<FenceCase> {};

TEST_P(FenceWait, WaitsUpToTheBudget) {
    const FenceCase& c = GetParam();
    auto& in = SdlInjection::get();
    in.fakeFence = true;
    // With the clock faked, even the budget of 300000 ms runs out in simulated time.
    in.fakeClock = true;
    // A start other than zero tells a deadline counted from the submission from one taken as an
    // absolute time: at 100000 an absolute limit of 5000 would already be past.
    in.now = 100000;
    // The value for "never" is passed on as it is. Adding 100000 to UINT64_MAX would wrap round to
    // 99999, a time before the start.
    in.signalAt = c.signalAfter == UINT64_MAX ? UINT64_MAX : in.now + c.signalAfter;
    in.failAcquireFence = c.acquireFails;

    const std::uint64_t budget = c.budget == 0 ? RenderDevice::kFenceBudgetMs : c.budget;
    RenderDevice device = c.budget == 0 ? RenderDevice() : RenderDevice(c.budget);
    EXPECT_EQ(device.fenceBudgetMs(), budget);
    EXPECT_EQ(device.submitAndWait(fakeCommands(), "shot download"), c.signalled);
    EXPECT_EQ(device.latched(), !c.signalled);
    if (c.signalled) {
        // The wait must stop on the millisecond the fence signals: in the 4999 case the clock has
        // to read 104999.
        EXPECT_EQ(in.now, in.signalAt);
        EXPECT_FALSE(std::filesystem::exists(marker()));
        return;
    }
    EXPECT_EQ(device.faultText(), std::string("GPU fault at shot download: ") + c.detail);
    EXPECT_EQ(readFile(marker()),
              std::string("zentrix GPU fault\nwhere: shot download\ndetail: ") + c.detail + "\n");
    // Where no fence was acquired there is nothing to wait for, so the clock is not checked.
    // Otherwise the whole budget must have passed, up to 400000 with the budget of 300000.
    if (!c.acquireFails) {
        EXPECT_EQ(in.now, 100000u + budget);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FenceWait,
                         ::testing::Values(FenceCase{"SignalsAtOnce", 0, false, 0, true, ""},
                                           FenceCase{"SignalsAfter4999ms", 0, false, 4999, true, ""},
                                           FenceCase{"NeverSignals", 0, false, UINT64_MAX, false,
                                                     "fence did not signal within the wall-clock budget"},
                                           FenceCase{"NoFence", 0, true, 0, false,
                                                     "injected submission failure"},
                                           // A loaded machine's software driver: a pass of 6.8 s fits
                                           // a test's budget, and the budget still ends a lost fence.
                                           FenceCase{"SignalsAfter6800msInATestBudget", 300000, false, 6800,
                                                     true, ""},
                                           FenceCase{"NeverSignalsInATestBudget", 300000, false, UINT64_MAX,
                                                     false, "fence did not signal within the wall-clock budget"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderFault, AnEarlierMarkerIsReportedTruncatedOnOneLineAndKept) {
    RenderDevice device;
    device.reportRecordedFault();
    EXPECT_TRUE(lines.empty()) << "a missing marker is silent: " << allLines();

    std::string text = "zentrix GPU fault\nwhere: present\ndetail: ";
    // Short lines fill the marker beyond the 511 characters that are shown, so one text tests both
    // the cut and the replaced newlines.
    while (text.size() < 600)
        text += "0123456789\n";
    text.resize(600);
    // An ofstream makes no directories, and create_directories accepts one that already exists.
    std::filesystem::create_directories(userDir);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the device reads it.
    std::ofstream(marker(), std::ios::binary) << text;

    device.reportRecordedFault();
    std::string shown = text.substr(0, 511);
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[render:warn] an earlier run recorded a GPU fault in " + marker().string() +
                            ": " + shown + "; the kernel log names the process it hit"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(readFile(marker()), text);
}

TEST_F(RenderFault, MarkerFailuresAreWarningsAndTheLatchHolds) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string warning;
    };
    const char* home = getenv("HOME");
    // Copied into strings because the pointers from getenv may not outlast the changes to the
    // environment below.
    const std::string savedHome = home ? home : "";
    const char* config = getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = config ? config : "";
    // The cases break three steps in turn: finding the directory, creating it and opening the
    // marker. A plain file stands where a parent directory is needed, and a directory stands at
    // the marker's own path. Both obstacles hold even for root, which permission bits would not
    // stop.
    const std::vector<Case> cases = {
        {"no directory",
         [] {
             tallow::platform::set_user_data_directory({});
             zentrix::test::unsetEnv("HOME");
             zentrix::test::unsetEnv("XDG_CONFIG_HOME");
         },
         "cannot record the GPU fault: no user data directory"},
        {"directory not creatable",
         [this] {
             std::ofstream(root / "file") << "x";
             tallow::platform::set_user_data_directory(root / "file" / "user");
         },
         "cannot create " + (root / "file" / "user").string() + ": "},
        {"marker not writable", [this] { std::filesystem::create_directories(marker()); },
         "could not write the GPU-fault marker " + marker().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        c.arrange();
        RenderDevice device;
        device.failDevice("present", "device lost");
        // The first case removes both variables and the directory override. They come back before
        // the checks, so the next case starts from a normal environment.
        if (!savedHome.empty()) zentrix::test::setEnv("HOME", savedHome.c_str());
        if (!savedConfig.empty()) zentrix::test::setEnv("XDG_CONFIG_HOME", savedConfig.c_str());
        tallow::platform::set_user_data_directory(userDir);
        // A marker that cannot be written costs one warning and no more: the latch must hold and
        // be announced as usual.
        EXPECT_TRUE(device.latched());
        EXPECT_EQ(count(kLatchTail), 1);
        EXPECT_EQ(count(c.warning), 1) << allLines();
        EXPECT_EQ(count("GPU fault recorded"), 0);
    }
}

} // namespace
} // namespace zentrix::test
