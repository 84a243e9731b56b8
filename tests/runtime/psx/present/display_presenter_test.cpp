// The display presenter on a machine with no render device (or one that never comes up), driven by a test
// clock: when a scheduled present is shown (at once, by a poll, by the pacer or the next build or show), the
// wait until a due time however far, the watchdog reports, the "presentseq" line, numbered display dumps with the dir:N form and
// their failures, the shots on listed builds, the shot of a machine whose device never came up, and the
// present-sequence capture after each build.
#include "psx/game/game.h"
#include "psx/present/display_presenter.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"

#include "log_capture.h"
#include "temp_dir.h"
#include "working_directory.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::DisplayPresenter;
using psx::present::PresentCompletion;
using psx::present::PresentNote;

class PlainRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
};

class PresenterMachine : public ::testing::Test {
protected:
    void SetUp() override {
        MDEC_BindState(nullptr);
        MDEC_Power();
        game = std::make_unique<Game>(runtime);
        // A 320×240 display at (0, 0).
        psx::gpu::GpuDevice& gpu = game->core.gpuDevice();
        gpu.gp1(0x08000001u, 0);
        gpu.gp1(0x05000000u, 0);
        gpu.gp1(0x07000000u | (256u << 10) | 16u, 0);
        DisplayPresenter& p = presenter();
        p.host.now = [this] { return now; };
        p.host.sleep = [this](std::uint64_t ns) {
            sleeps.push_back(ns);
            now += static_cast<double>(ns) / 1e6;
        };
        p.host.completed = [this](PresentCompletion c) { completions.push_back(c); };
    }
    DisplayPresenter& presenter() { return game->presenter; }
    // A render state over a device that is latched off before it ever comes up.
    psx::render::RenderState& attachDeviceThatNeverComesUp() {
        device.latchFault(psx::render::FaultCause::Gpu, "test", "the device never comes up");
        game->attachRenderDevice(device);
        return *game->renderState;
    }

    PlainRuntime runtime;
    // Before the Game, which borrows it.
    psx::render::RenderDevice device;
    std::unique_ptr<Game> game;
    double now = 1000.0;
    std::vector<std::uint64_t> sleeps;
    std::vector<PresentCompletion> completions;
};

TEST_F(PresenterMachine, ScheduledPresentsShowAtOnceOrByAPoll) {
    struct Case {
        const char* name;
        std::optional<double> due; // relative to now
        bool atOnce;
    } cases[] = {{"no due time", std::nullopt, true}, {"due in the past", -5.0, true},
                 {"due now", 0.0, true}, {"due later", 10.0, false}};
    for (const Case& c : cases) {
        completions.clear();
        presenter().build(PresentCompletion::main);
        std::optional<double> due;
        if (c.due) due = now + *c.due;
        presenter().showAt(due, PresentNote{});
        EXPECT_EQ(presenter().scheduled.has_value(), !c.atOnce) << c.name;
        EXPECT_EQ(completions.size(), c.atOnce ? 1u : 0u) << c.name;
        if (c.atOnce) continue;
        presenter().showIfDue();
        EXPECT_TRUE(presenter().scheduled.has_value()) << c.name << ": a poll before the due time waits";
        now += 9.999;
        presenter().showIfDue();
        EXPECT_TRUE(presenter().scheduled.has_value()) << c.name;
        now += 0.001;
        presenter().showIfDue();
        EXPECT_FALSE(presenter().scheduled.has_value()) << c.name << ": the first poll at the due time shows";
        EXPECT_EQ(completions, std::vector<PresentCompletion>{PresentCompletion::main}) << c.name;
    }
    EXPECT_TRUE(sleeps.empty()) << "polls never sleep";
}

TEST_F(PresenterMachine, TheNextBuildOrThePacerSleepsUntilTheDueTimeRoundedUp) {
    presenter().build(PresentCompletion::progress);
    presenter().showAt(now + 2.0000004, PresentNote{});
    presenter().build(PresentCompletion::main);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], 2000001u) << "whole nanoseconds, rounded up";
    EXPECT_EQ(completions, std::vector<PresentCompletion>{PresentCompletion::progress});
    EXPECT_EQ(presenter().builds, 2u);

    presenter().showAt(now + 3.0, PresentNote{});
    presenter().finishShow(); // what the frame pacer calls
    EXPECT_EQ(sleeps.back(), 3000000u);
    EXPECT_EQ(completions.back(), PresentCompletion::main);
    presenter().finishShow();
    EXPECT_EQ(sleeps.size(), 2u) << "nothing pending, nothing to wait for";
    presenter().show();
    EXPECT_EQ(completions.size(), 2u) << "a picture shown once is not reported again";
}

// However far the due time lies, the wait is one sleep, silently: until the due time, or, from
// 9,223,372,036,000 ms on (a little short of where the nanoseconds stop fitting a signed 64-bit duration),
// the largest such duration there is.
TEST_F(PresenterMachine, AWaitIsOneSilentSleepHoweverFarTheDueTimeLies) {
    constexpr std::uint64_t kLargest = 9'223'372'036'854'775'807u;
    struct Case {
        const char* name;
        double ahead; // ms
        std::uint64_t sleep;
    } cases[] = {
        {"six field intervals", 100.0, 100'000'000u},
        {"a million seconds", 1e9, 1'000'000'000'000'000u},
        {"the largest duration", 9'223'372'036'000.0, kLargest},
        {"beyond any duration", 1e300, kLargest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        completions.clear();
        presenter().build(PresentCompletion::main);
        LogCapture log;
        presenter().showAt(now + c.ahead, PresentNote{});
        presenter().finishShow();
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sleeps[0], c.sleep);
        EXPECT_FALSE(presenter().scheduled.has_value());
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(log.lines.size(), 0u) << (log.lines.empty() ? "" : log.lines.front());
        now = 1000.0;
    }
}

TEST_F(PresenterMachine, ARealPresentLogsItsSequenceLine) {
    LogCapture log;
    tallow::enable_channel("presentseq", true);
    presenter().build(PresentCompletion::main);
    PresentNote note;
    note.fence = 7;
    note.logic = 3;
    presenter().showAt(std::nullopt, note);
    tallow::enable_channel("presentseq", false);
    EXPECT_TRUE(log.contains("fence=7 shown=-1 from=-1 t=1 n=0 fields=1/1 composed=0 cut=0 logic=3 due=1000.000ms"));
}

TEST(DumpSetting, TheDirectoryAndEveryNthBuild) {
    struct Case {
        const char* text;
        const char* dir;
        int every;
    } cases[] = {{"out:3", "out", 3}, {"out", "out", 1}, {"out:0", "out:0", 1}, {"out:", "out:", 1},
                 {"out:x", "out:x", 1}, {":4", ":4", 1}, {"a:b:12", "a:b", 12}, {"", "", 1},
                 {"out:99999999999", "out:99999999999", 1}, {"out:2147483648", "out:2147483648", 1},
                 {"out:2147483647", "out", 2147483647}, {"out:1000000000", "out", 1000000000},
                 {"out:0000000003", "out", 3}, {"out:-3", "out:-3", 1}};
    for (const Case& c : cases) {
        std::string dir;
        std::int32_t every = 0;
        DisplayPresenter::parseDumpSetting(c.text, dir, every);
        EXPECT_EQ(dir, c.dir) << c.text;
        EXPECT_EQ(every, c.every) << c.text;
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(PresenterMachine, NumberedDumpsOfTheDisplayArea) {
    TempDir dir("zentrix-gpudump");
    // A red pixel at the display's top-left corner, a blue one at its bottom-right.
    const std::uint16_t red = 0x001F, blue = 0x7C00;
    game->core.gpuDevice().loadImage({0, 0, 1, 1}, std::span(&red, 1), 0);
    game->core.gpuDevice().loadImage({319, 239, 1, 1}, std::span(&blue, 1), 0);
    DisplayPresenter::parseDumpSetting((dir / "out").string() + ":3", presenter().dumpDir, presenter().dumpEvery);
    for (int i = 0; i < 7; ++i)
        presenter().build(PresentCompletion::main);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f00000.ppm", "f00003.ppm", "f00006.ppm"}));
    const std::string ppm = readFile(dir / "out" / "f00003.ppm");
    const std::string header = "P6\n320 240\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 320 * 240 * 3);
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    EXPECT_EQ(ppm.substr(header.size(), 3), std::string("\xFF\x00\x00", 3));
    EXPECT_EQ(ppm.substr(ppm.size() - 3), std::string("\x00\x00\xFF", 3));
}

// The message of a captured line: what follows its time stamp.
std::string message(const std::string& line) {
    const std::size_t stamp = line.find("] ");
    return stamp == std::string::npos ? line : line.substr(stamp + 2);
}

TEST_F(PresenterMachine, AFailedDumpIsTheDumpsOwnLineAfterTheWritersAndNoFile) {
    TempDir dir("zentrix-gpudump");
    std::ofstream(dir / "file") << "x";
    struct Case {
        const char* name;
        std::filesystem::path dumpDir;
        const char* line;
        bool writerSays; // the image writer's own line comes first
    } cases[] = {{"parent is a file", dir / "file" / "out", "[gpudump:error] cannot create the parent directory of ",
                  false},
                 {"target is a directory", dir / "taken", "[gpudump:error] f0 could not write ", true}};
    std::filesystem::create_directories(dir / "taken" / "f00000.ppm");
    for (const Case& c : cases) {
        SetUp();
        LogCapture log;
        presenter().dumpDir = c.dumpDir.string();
        presenter().build(PresentCompletion::main);
        const std::string path = (c.dumpDir / "f00000.ppm").string();
        ASSERT_FALSE(log.lines.empty()) << c.name;
        EXPECT_EQ(message(log.lines.back()), c.line + path) << c.name << ": the words alone, no reason after them";
        EXPECT_EQ(log.count("[gpudump"), 1u) << c.name;
        const std::size_t writer = log.count("[image_write:error]");
        EXPECT_EQ(writer, c.writerSays ? 1u : 0u) << c.name;
        if (c.writerSays && log.lines.size() >= 2) {
            EXPECT_NE(log.lines[log.lines.size() - 2].find("[image_write:error]"), std::string::npos)
                << c.name << ": the writer says why, right before";
        }
        EXPECT_EQ(log.count("wrote"), 0u) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "f00000.ppm"));
    for (const auto& entry : std::filesystem::directory_iterator(dir / "taken"))
        EXPECT_EQ(entry.path().filename(), "f00000.ppm") << "no temporary left behind";
}

// Every call that makes a picture, and every show but showBuilt (which looks at no pending show) and the
// poll (which never waits), performs a pending show first, waiting for its due time.
TEST_F(PresenterMachine, EveryBuildAndShowPerformsAPendingShowFirst) {
    const std::uint8_t rgba[4] = {1, 2, 3, 255};
    struct Case {
        const char* name;
        std::function<void(DisplayPresenter&)> call;
    } cases[] = {
        {"build", [](DisplayPresenter& p) { p.build(PresentCompletion::main); }},
        {"in-between build", [](DisplayPresenter& p) { p.buildInBetween(); }},
        {"host picture", [&](DisplayPresenter& p) { p.buildHostPicture(rgba, {1, 1}, 1.0f); }},
        {"panes", [](DisplayPresenter& p) { p.buildPanes({}); }},
        {"show", [](DisplayPresenter& p) { p.show(); }},
        {"schedule", [](DisplayPresenter& p) { p.showAt(std::nullopt, PresentNote{}); }},
        {"repaint", [](DisplayPresenter& p) { p.repaint(); }},
        {"the pacer", [](DisplayPresenter& p) { p.finishShow(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter().build(PresentCompletion::main);
        presenter().showAt(now + 5.0, PresentNote{});
        completions.clear();
        sleeps.clear();
        c.call(presenter());
        EXPECT_EQ(sleeps, std::vector<std::uint64_t>{5000000u});
        EXPECT_FALSE(presenter().scheduled.has_value());
        ASSERT_FALSE(completions.empty()) << "the pending present was shown";
        EXPECT_EQ(completions.front(), PresentCompletion::main);
        presenter().show();
    }
}

// An in-between picture is counted apart and is not a present of the game's frame: showing it tells the
// watchdog nothing; the real present after it does.
TEST_F(PresenterMachine, AnInBetweenPictureIsCountedApartAndReportsNoCompletion) {
    presenter().buildInBetween();
    presenter().showAt(std::nullopt, PresentNote{});
    EXPECT_EQ(presenter().inBetweens, 1u);
    EXPECT_EQ(presenter().builds, 0u);
    EXPECT_TRUE(completions.empty());
    presenter().build(PresentCompletion::main);
    presenter().showAt(std::nullopt, PresentNote{});
    EXPECT_EQ(completions, std::vector<PresentCompletion>{PresentCompletion::main});
}

// A render state whose device never came up has latched no display: the presenter's shot writes the
// emulated display area where it is now, and a write that fails is the writer's line, then the shot's.
TEST_F(PresenterMachine, AShotWithoutADeviceWritesTheDisplayArea) {
    TempDir dir("zentrix-shot");
    attachDeviceThatNeverComesUp();
    // The display starts at (64, 32); a red word at its top-left corner, a blue one at its bottom-right.
    game->core.gpuDevice().gp1(0x05000000u | (32u << 10) | 64u, 0);
    const std::uint16_t red = 0x001F, blue = 0x7C00;
    game->core.gpuDevice().loadImage({64, 32, 1, 1}, std::span(&red, 1), 0);
    game->core.gpuDevice().loadImage({383, 271, 1, 1}, std::span(&blue, 1), 0);
    presenter().build(PresentCompletion::main);

    LogCapture log;
    const std::string path = (dir / "shot.ppm").string();
    ASSERT_TRUE(presenter().shot(path.c_str()));
    const std::string ppm = readFile(path);
    const std::string header = "P6\n320 240\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 320 * 240 * 3);
    EXPECT_EQ(ppm.substr(header.size(), 3), std::string("\xFF\x00\x00", 3)) << "the display's first word";
    EXPECT_EQ(ppm.substr(ppm.size() - 3), std::string("\x00\x00\xFF", 3)) << "the display's last word";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(message(log.lines[0]), "[gpu_shot] wrote " + path + " (320x240 @ 64,32)");

    const std::string taken = dir.path().string();
    EXPECT_FALSE(presenter().shot(taken.c_str()));
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[1].find("[image_write:error]"), std::string::npos) << log.lines[1];
    EXPECT_EQ(message(log.lines[2]), "[gpu_shot:error] nothing captured for " + taken);
}

// The present-sequence capture takes the render state's shot after each display build, numbered from 0, and
// says when it is done; a folder that cannot be made arms nothing. A long folder name is kept whole.
TEST_F(PresenterMachine, ThePresentSequenceTakesAShotAfterEachBuild) {
    TempDir dir("zentrix-preseq");
    std::ofstream(dir / "file") << "x";
    psx::render::RenderState& state = attachDeviceThatNeverComesUp();

    LogCapture log;
    const std::filesystem::path blocked = dir / "file" / "seq";
    state.preseqArm(2, blocked.string());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(message(log.lines[0]), "[preseq:error] cannot create the parent directory of " +
                                         (blocked / "p0000.ppm").string() + ", capture not armed");
    EXPECT_EQ(state.preseqLeft(), 0u);
    presenter().build(PresentCompletion::main);
    EXPECT_EQ(log.count("[gpu_shot]"), 0u) << "nothing armed, nothing taken";

    const std::filesystem::path folder = dir / std::string(150, 'q') / "seq";
    state.preseqArm(2, folder.string());
    EXPECT_EQ(state.preseqLeft(), 2u);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "made at the arming";
    for (int i = 0; i < 3; ++i)
        presenter().build(PresentCompletion::main);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p0000.ppm", "p0001.ppm"}));
    EXPECT_EQ(readFile(folder / "p0001.ppm").size(), 15u + 320 * 240 * 3);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(message(log.lines.back()), "[preseq] done: 2 frames -> " + folder.string());
    EXPECT_EQ(log.count("[preseq]"), 1u) << "arming says nothing";
}

TEST_F(PresenterMachine, ShotsOnListedBuilds) {
    TempDir dir("zentrix-shots");
    LogCapture log;
    {
        const WorkingDirectory here(dir.path());
        presenter().shotFrames = {1, 4};
        presenter().presentShotFrames = {4};
        for (int i = 0; i < 6; ++i) {
            presenter().captureFrame();
            presenter().build(PresentCompletion::main);
        }
    }
    EXPECT_TRUE(log.contains("present 1 -> arming display capture to scratch/screenshots/shot_1.ppm"));
    EXPECT_TRUE(std::filesystem::exists(dir / "scratch/screenshots/shot_1.ppm"));
    EXPECT_TRUE(std::filesystem::exists(dir / "scratch/screenshots/shot_4.ppm"));
    EXPECT_FALSE(std::filesystem::exists(dir / "scratch/screenshots/shot_0.ppm"));
    EXPECT_EQ(readFile(dir / "scratch/screenshots/shot_4.ppm").size(), 15u + 320 * 240 * 3);
    EXPECT_TRUE(log.contains("[present_shot:warn] no present image yet, nothing captured for "
                             "scratch/screenshots/present_4.png"))
        << "a machine without a render device has no present image";
}

} // namespace
} // namespace zentrix::test
