// The title session over a test title whose runtime supplies its own frame driver: the boot steps and
// their refusals, the selector's routing, the start-up state, the end codes and their precedence, the
// REPL's quit, the run budget, teardown with the run-end report; and the product host's refusal of an
// executable before any process service exists. The guest program counts fields and waits for VSync at
// the address the test runtime binds the stock service to.
#include "psx/host/product_host.h"
#include "psx/host/title_session.h"

#include "guest_fixture.h"
#include "host_fixture.h"
#include "log_capture.h"
#include "loopback_port.h"
#include "piped_stdin.h"

#include "cpu/recomp_executor.h"
#include "psx/catalog/single_title_catalog.h"
#include "psx/config/config.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/game/mods.h"
#include "psx/hle/stock_vsync.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"
#include "ui/menu_rows.h"
#include "psx/state/state_command.h"
#include "tallow/cvar.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using psx::host::TitleSession;
using EndCode = psx::host::TitleSession::EndCode;
using zentrix::test::LogCapture;

constexpr std::uint32_t kVSyncAddress = 0x80001000;
constexpr std::uint32_t kFieldsAddress = 0x80001100;

const psx::host::TitleIdentity kTestTitle{.name = "Testa",
                                          .serial = "TEST_001.01",
                                          .userDataSlug = "testa",
                                          .discEnvVar = "ZENTRIX_TESTA_DISC"};

// Runs the guest to its next VSync wait, then commits the field's record as the title's field delivery
// would.
struct GuestFieldDriver : psx::game::FrameDriver {
    Game& game;
    explicit GuestFieldDriver(Game& g) : game(g) {}
    void stepFrame(Core& core, unsigned) override {
        const psx::cpu::ExecutionResult r =
            core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1u << 16, 1u << 16});
        EXPECT_EQ(r.reason, psx::cpu::ExecutionExitReason::frameBoundary) << r.detail;
        ++game.framePresenter.commitCount;
    }
};

// Tells no primitive apart: enough for a title that offers crops at all.
struct NoInterfaceLayers : psx::game::CropUiLayers {
    bool showsUi(std::uint32_t) const override { return false; }
};

class FieldRuntime : public zentrix::test::TestRuntime {
public:
    bool withDriver = true;
    // The title's crop rule is one of its overrides: it exists only once they are registered on the machine.
    bool offersCrops = false;
    NoInterfaceLayers layers;
    const Core* overridesRegisteredOn = nullptr;
    int overridesRegistered = 0;
    int programsStarted = 0;
    // The display presenter's builds when the overrides were registered and when the program started,
    // and whether a built picture was still unshown at the start.
    std::uint32_t buildsAtOverrides = 0;
    std::uint32_t buildsAtStart = 0;
    bool unshownAtStart = false;
    const psx::hle::StockVSync vsync{kVSyncAddress, 0};
    void registerOverrides(Game& game) override {
        ++overridesRegistered;
        overridesRegisteredOn = &game.core;
        buildsAtOverrides = game.presenter.builds;
        vsync.bind(game);
    }
    void startProgram(Core& core) override {
        ++programsStarted;
        buildsAtStart = core.game->presenter.builds;
        unshownAtStart = core.game->presenter.built.has_value();
    }
    std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override {
        game.pad.liveMask = 0; // a pressed mask that the boot's pad initialisation must release
        overridesRegisteredOn = nullptr;
        return nullptr;
    }
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        if (!withDriver) return nullptr;
        return std::make_unique<GuestFieldDriver>(game);
    }
    psx::game::CropUiLayers* cropUiLayers(Core& core) const override {
        return offersCrops && overridesRegisteredOn == &core ? const_cast<NoInterfaceLayers*>(&layers) : nullptr;
    }
};

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TitleSessionTest : public zentrix::test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // A foreground session's first picture brings the device up, with its hidden window on this
        // process's virtual X server.
        ZENTRIX_SKIP_WITHOUT_DISPLAY();
        window.emplace(ZENTRIX_UI_BUILT_ASSETS);
        auto owned = std::make_unique<FieldRuntime>();
        runtime = owned.get();
        catalog = std::make_unique<psx::host::SingleTitleCatalog>(kTestTitle, "scratch/bin", std::move(owned));
        availability.bytes = readFile(FIELD_LOOP_EXE);
        ASSERT_FALSE(availability.bytes.empty());
        availability.path = FIELD_LOOP_EXE;
        availability.state = psx::host::AvailabilityState::authenticated;
    }

    void TearDown() override {
        window.reset();
        HostFixture::TearDown();
    }

    std::unique_ptr<TitleSession> session(TitleSession::Role role = TitleSession::Role::foreground,
                                          bool selectorHosted = false) {
        return std::make_unique<TitleSession>(*catalog, availability, role, selectorHosted, services);
    }
    std::uint32_t fields(TitleSession& s) { return s.core().mem_r32(kFieldsAddress); }
    // A state file of the test title after `fields` fields, saved as the console would between fields.
    std::string savedState(std::uint32_t fields, const std::filesystem::path& path) {
        auto s = session();
        EXPECT_TRUE(s->boot());
        for (std::uint32_t i = 0; i < fields; ++i)
            s->step();
        // The test title's driver commits no record of its own; a state needs one.
        Game& game = *s->game();
        psx::present::FrameRecord& r = game.framePresenter.freeSlot();
        r.reset(1, true);
        game.framePresenter.commitSealed(game.core, r, 1);
        std::string error;
        EXPECT_TRUE(psx::state::saveToFile(s->core(), path.string(), error)) << error;
        return path.string();
    }

    std::optional<zentrix::test::WindowHostScope> window;
    FieldRuntime* runtime = nullptr;
    std::unique_ptr<psx::host::SingleTitleCatalog> catalog;
    psx::host::TitleAvailability availability{.identity = kTestTitle};
    psx::config::Config config;
    psx::render::RenderDevice device;
    std::atomic<bool> quit{false};
    psx::host::RunBudget budget{.limit = 5};
    psx::host::SessionServices services{.config = config, .device = &device, .quitRequested = quit, .budget = budget};
};

TEST_F(TitleSessionTest, ForegroundRunBootsStepsToItsBudgetAndReportsAtTeardown) {
    LogCapture logs;
    auto s = session();
    ASSERT_TRUE(s->boot());
    EXPECT_TRUE(s->boot()); // a second boot does nothing
    EXPECT_EQ(runtime->overridesRegistered, 1);
    EXPECT_EQ(runtime->programsStarted, 1);
    EXPECT_EQ(s->core().regs.r[psx::cpu::kA0], 1u);
    EXPECT_EQ(s->core().regs.r[psx::cpu::kA1], 0u);
    EXPECT_TRUE(s->game()->productFrameLoopPrepared);
    EXPECT_NE(s->game()->hle.deviceFind("bu"), 0u); // the memory card's device is in the table
    EXPECT_EQ(s->game()->hle.deviceCount, 1u);      // once, though boot was asked twice
    EXPECT_EQ(s->game()->pad.liveMask, 0xFFFF);     // the pads are initialised
    EXPECT_EQ(s->game()->title, &kTestTitle);
    EXPECT_EQ(services.shell.boundCore(), &s->core());
    EXPECT_FALSE(services.loadStatePending);

    while (s->endCode == EndCode::running)
        s->step();
    EXPECT_EQ(s->endCode, EndCode::budgetReached);
    EXPECT_EQ(s->steps, 5u);
    EXPECT_EQ(budget.used, 5u);
    EXPECT_EQ(fields(*s), 5u);
    EXPECT_EQ(s->game()->framePresenter.commitCount, 5u);
    s->step(); // an ended session does not step
    EXPECT_EQ(s->steps, 5u);

    EXPECT_TRUE(logs.contains("admitted " + std::string(FIELD_LOOP_EXE) + ": entry 0x"));
    EXPECT_TRUE(logs.contains("live control channel not requested, store observer armed"));
    EXPECT_TRUE(logs.contains("Testa (TEST_001.01) booted"));
    EXPECT_TRUE(logs.contains("Testa reached its run budget of 5 step(s)"));
    EXPECT_FALSE(logs.contains("run complete"));
    s.reset();
    EXPECT_TRUE(logs.contains("run complete: product_steps=5 presentation_fences=5"));
    EXPECT_EQ(services.shell.boundCore(), nullptr);
    // The meter's present-interval and cadence lines come after the executor ledger, before the records'
    // stability line.
    const std::vector<std::string> lines = logs.snapshot();
    const auto at = [&](std::string_view text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto presents = at("[playcheck] presents: intervals=");
    const auto cadence = at("[playcheck] cadence: vblanks=");
    ASSERT_LT(cadence, std::ssize(lines));
    EXPECT_GT(presents, at("run complete: product_steps=5"));
    EXPECT_EQ(cadence, presents + 1);
    EXPECT_LT(cadence, at("[playcheck] records: presents="));
}

TEST_F(TitleSessionTest, OnlyAForegroundSessionWithARenderDeviceShowsItsFirstPictureBeforeTheProgramStarts) {
    struct Case {
        const char* name;
        TitleSession::Role role;
        bool withDevice;
        std::uint32_t builds;
    };
    const Case cases[] = {
        {"foreground with a device", TitleSession::Role::foreground, true, 1},
        {"foreground without a device", TitleSession::Role::foreground, false, 0},
        {"panel with a device", TitleSession::Role::panel, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::render::RenderDevice fresh;
        services.device = c.withDevice ? &fresh : nullptr;
        LogCapture logs;
        auto s = session(c.role);
        ASSERT_TRUE(s->boot());
        EXPECT_EQ(runtime->buildsAtOverrides, 0u);
        EXPECT_EQ(runtime->buildsAtStart, c.builds);
        EXPECT_FALSE(runtime->unshownAtStart); // built and shown at once
        EXPECT_EQ(s->game()->presenter.builds, c.builds);
        // The device is brought up by that build, after the store observer is armed.
        const auto lines = logs.snapshot();
        const auto at = [&](std::string_view text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        const auto armed = at("store observer armed");
        const auto bringUp = at("[render] renderer up");
        ASSERT_LT(armed, std::ssize(lines));
        if (c.builds > 0) {
            EXPECT_GT(bringUp, armed);
            EXPECT_LT(bringUp, at("booted"));
        } else {
            EXPECT_EQ(bringUp, std::ssize(lines));
        }
        s.reset();
        services.device = &device;
    }
}

// The menu's widescreen row follows what the booted title offers: only a title that can tell its interface
// layers apart shows "Crop" and lets the player switch to it. The title's rule comes with its overrides, so
// the offer is read after they are registered.
TEST_F(TitleSessionTest, OnlyATitleThatCropsItsInterfaceLayersIsOfferedTheWidescreenRow) {
    using psx::ui::ModRowModel;
    for (const bool crops : {true, false}) {
        SCOPED_TRACE(crops ? "with a crop classifier" : "without one");
        runtime->offersCrops = crops;
        auto s = session();
        ASSERT_TRUE(s->boot());
        Mods& mods = s->game()->mods;
        EXPECT_EQ(ModRowModel::available(mods, "widescreen"), crops);
        mods.widescreen = 1;
        std::string shown;
        ASSERT_TRUE(ModRowModel::value_text(mods, "widescreen", shown));
        EXPECT_EQ(shown, crops ? "Crop" : "Extend");
        EXPECT_EQ(mods.crops(), crops);
        ModRowModel::toggle(mods, "widescreen");
        EXPECT_EQ(mods.widescreen, crops ? 0 : 1) << "toggled only where the row is offered";
        ASSERT_TRUE(ModRowModel::value_text(mods, "widescreen", shown));
        EXPECT_EQ(shown, "Extend");
        if (crops) {
            ModRowModel::toggle(mods, "widescreen");
            EXPECT_EQ(mods.widescreen, 1);
            EXPECT_TRUE(mods.crops());
        }
    }
}

TEST_F(TitleSessionTest, BudgetOfZeroNeverEndsARunAndPanelsIgnoreQuitAndBudget) {
    budget.limit = 0;
    auto s = session();
    ASSERT_TRUE(s->boot());
    for (int i = 0; i < 3; ++i)
        s->step();
    EXPECT_EQ(s->endCode, EndCode::running);
    EXPECT_EQ(fields(*s), 3u);

    budget = {.limit = 1, .used = 1};
    quit = true;
    auto panel = session(TitleSession::Role::panel);
    ASSERT_TRUE(panel->boot());
    panel->step();
    panel->step();
    EXPECT_EQ(panel->endCode, EndCode::running);
    EXPECT_EQ(panel->steps, 2u);
    EXPECT_EQ(budget.used, 1u); // a panel's steps do not count
    EXPECT_TRUE(quit.load());   // nor does it take the quit request
    panel.reset();
    // The quit request the panel left is the foreground session's: its next step ends the run before any
    // field.
    s->step();
    EXPECT_EQ(s->endCode, EndCode::quit);
    EXPECT_FALSE(quit.load());
}

// A host with no display or no GPU driver has no window to give the run, shown or hidden: the first picture
// brings the device up, which ends the process with status 2 on the renderer's error line, before the guest
// runs.
TEST_F(TitleSessionTest, WithNoDisplayOrGpuDriverTheFirstPictureEndsTheRunWithStatus2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* showWindow;
        const char* videoDriver;
        const char* gpuDriver;
        const char* line;
    };
    const Case cases[] = {
        {"shown, no display", "1", "no-such-video-driver", nullptr,
         "\\[render:error\\] SDL_Init\\(VIDEO\\) failed: ."},
        {"shown, no GPU driver", "1", "offscreen", "no-such-gpu-driver",
         "\\[render:error\\] SDL_CreateGPUDevice failed: ."},
        {"hidden, no display", "0", "no-such-video-driver", nullptr,
         "\\[render:error\\] SDL_Init\\(VIDEO\\) failed: ."},
        {"hidden, no GPU driver", "0", "offscreen", "no-such-gpu-driver",
         "\\[render:error\\] SDL_CreateGPUDevice failed: ."},
    };
    // No sound either: the host's sound library keeps blocks it never frees when it finds no device.
    tallow::cvar::VarBase* showWindow = tallow::cvar::find("ZENTRIX_SHOW_WINDOW");
    tallow::cvar::VarBase* noAudio = tallow::cvar::find("ZENTRIX_NOAUDIO");
    ASSERT_NE(showWindow, nullptr);
    ASSERT_NE(noAudio, nullptr);
    ASSERT_TRUE(noAudio->apply("1", tallow::cvar::Layer::runtime));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(showWindow->apply(c.showWindow, tallow::cvar::Layer::runtime));
        SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, c.videoDriver, SDL_HINT_OVERRIDE);
        if (c.gpuDriver)
            SDL_SetHintWithPriority(SDL_HINT_GPU_DRIVER, c.gpuDriver, SDL_HINT_OVERRIDE);
        else
            SDL_ResetHint(SDL_HINT_GPU_DRIVER);
        budget = psx::host::RunBudget::decide({.windowShown = std::string_view(c.showWindow) == "1"});
        EXPECT_EXIT(
            {
                tallow::set_sink({});
                auto s = session();
                s->boot();
                std::fprintf(stderr, "booted: %u program(s) started\n", runtime->programsStarted);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2), c.line);
    }
    SDL_ResetHint(SDL_HINT_GPU_DRIVER);
    showWindow->clear(tallow::cvar::Layer::runtime);
    noAudio->clear(tallow::cvar::Layer::runtime);
}

// A debug server that cannot listen says why on the server's channel and that it could not on the console's,
// and drives nothing: the run starts and goes on as whatever else drives it, or to a limit: the one set for
// it, else a hidden run's cap once nothing else drives it. Each case runs in a child, since the process's
// channel keeps a failed server.
TEST_F(TitleSessionTest, ADebugServerThatCannotListenDrivesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const zentrix::test::BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    const std::string port = busy.text();
    tallow::cvar::VarBase* setting = tallow::cvar::find("ZENTRIX_DEBUG_SERVER");
    ASSERT_NE(setting, nullptr);
    ASSERT_TRUE(setting->apply(port, tallow::cvar::Layer::runtime));

    struct Case {
        const char* name;
        psx::host::RunBudgetInputs inputs;
        std::uint64_t limit; // after boot
    };
    const Case cases[] = {
        {"hidden", {.debugServer = true}, 120},
        {"explicit budget, hidden", {.nativeFrames = 30, .debugServer = true}, 30},
        {"explicit budget, window", {.nativeFrames = 30, .debugServer = true, .windowShown = true}, 30},
        {"REPL", {.debugServer = true, .repl = true}, 0},
        {"pad replay", {.padReplayOrResume = true, .debugServer = true}, 0},
        {"window", {.debugServer = true, .windowShown = true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        budget = psx::host::RunBudget::decide(c.inputs);
        const bool capped = c.limit != psx::host::RunBudget::decide(c.inputs).limit;
        EXPECT_EXIT(
            {
                LogCapture logs;
                auto s = session();
                const bool booted = s->boot();
                const std::size_t errors = logs.count(":error] ");
                const std::vector<std::string> lines = logs.snapshot();
                const bool said =
                    logs.count("[http:error] could not bind loopback listener on port " + port + " (socket error ") ==
                        1 &&
                    std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                        return line.ends_with("[dbgsrv:error] could not listen on 127.0.0.1:" + port);
                    }) == 1;
                const bool warned = logs.count("[run:warn] with no debug server to drive it, the run ends after 120 "
                                               "display fields, as a hidden run does") == 1;
                if (booted) s->step();
                std::fprintf(stderr, "%s %s %zu limit=%llu %s %s\n", booted ? "booted" : "refused",
                             said ? "said" : "silent", errors, static_cast<unsigned long long>(budget.limit),
                             budget.attendance.debugServer ? "attended" : "unattended", warned ? "warned" : "-");
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0),
            "booted said 2 limit=" + std::to_string(c.limit) + " unattended " + (capped ? "warned" : "-"));
    }
    setting->clear(tallow::cvar::Layer::runtime);
}

TEST_F(TitleSessionTest, EndConditionsKeepTheirPrecedence) {
    struct Case {
        const char* name;
        bool fault, returnRequested, guestEnded, quit, consoleQuit, budgetUsed;
        EndCode expected;
        const char* line;
        bool consoleQuitLeft; // the debug server's flag after the test
    };
    const Case cases[] = {
        {"fault over quit", true, false, false, true, false, false, EndCode::drawFault, nullptr, false},
        {"return over quit", false, true, false, true, false, true, EndCode::returnToSelector, nullptr, false},
        {"guest end over quit", false, false, true, true, false, false, EndCode::guestEnded,
         "Testa ended its run after 0 step(s)", false},
        {"quit over budget", false, false, false, true, false, true, EndCode::quit,
         "Testa was asked to quit after 0 step(s)", false},
        // A close and the console's quit together take the window's flag only.
        {"window and console quit", false, false, false, true, true, false, EndCode::quit,
         "Testa was asked to quit after 0 step(s)", true},
        {"console quit", false, false, false, false, true, false, EndCode::quit,
         "Testa was asked to quit after 0 step(s)", false},
        {"budget", false, false, false, false, false, true, EndCode::budgetReached,
         "Testa reached its run budget of 0 step(s)", false},
        {"nothing", false, false, false, false, false, false, EndCode::running, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::render::RenderDevice faultDevice;
        if (c.fault) faultDevice.latchFault(psx::render::FaultCause::Gpu, "test", "latched by the test");
        services.device = &faultDevice;
        quit = c.quit;
        budget = {.limit = 5, .used = c.budgetUsed ? 5u : 0u};
        LogCapture logs;
        auto s = session();
        ASSERT_TRUE(s->boot());
        s->game()->run.returnRequested = c.returnRequested;
        s->game()->run.guestEnded = c.guestEnded;
        s->game()->dbgServer.quitRequested = c.consoleQuit;
        EXPECT_EQ(s->endRequested(*s->game()), c.expected != EndCode::running);
        EXPECT_EQ(s->endCode, c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line));
        }
        EXPECT_EQ(logs.count("asked to quit"), c.expected == EndCode::quit ? 1u : 0u);
        // Only the quit condition takes a quit request.
        EXPECT_EQ(quit.load(), c.quit && c.expected != EndCode::quit);
        EXPECT_EQ(s->game()->dbgServer.quitRequested.load(),
                  c.consoleQuitLeft || (c.consoleQuit && c.expected != EndCode::quit));
        EXPECT_EQ(s->returnRequested(), c.returnRequested);
        s.reset();
        services.device = &device;
    }
}

// The REPL ends the run at its prompt, before the field it was asked about, with the quit end code and no
// line of the session's own.
TEST_F(TitleSessionTest, TheReplsQuitEndsTheRunSilently) {
    struct Case {
        const char* name;
        const char* typed; // null: standard input is closed
    };
    const Case cases[] = {{"quit typed", "q\n"}, {"end of input", nullptr}};
    config.repl = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zentrix::test::PipedStdin in;
        if (c.typed != nullptr) {
            ASSERT_TRUE(in.write(c.typed));
        } else {
            in.closeWriter();
        }
        LogCapture logs;
        auto s = session();
        ASSERT_TRUE(s->boot());
        s->step();
        EXPECT_EQ(s->endCode, EndCode::quit);
        EXPECT_EQ(s->steps, 0u);
        EXPECT_EQ(fields(*s), 0u);
        EXPECT_EQ(logs.count("[session] Testa was asked to quit"), 0u);
        s.reset();
    }
    config.repl = false;
}

// Only the selector's own sessions follow its routing at boot: a session it does not host keeps the window,
// the player's pads and the audio output's claim as they are, whatever routing it was given.
TEST_F(TitleSessionTest, OnlyASelectorHostedSessionAppliesTheRoutingAtBoot) {
    for (const bool hosted : {true, false}) {
        SCOPED_TRACE(hosted ? "hosted" : "not hosted");
        auto s = session(TitleSession::Role::panel, hosted);
        s->setPlayerInput(false);
        s->setAudible(false);
        ASSERT_TRUE(s->boot());
        EXPECT_EQ(s->game()->pad.inputSuppressed, hosted);
        EXPECT_EQ(s->game()->audio.output.claimed(), !hosted);
        EXPECT_TRUE(s->game()->run.selectorHosted == hosted);
    }
}

// A pane host given before boot to a session the selector does not host is never taken by its Game, since
// boot routes only the selector's sessions: it is kept until teardown, whether the executable was admitted
// or refused, and let go while the Game it was kept for still exists.
TEST_F(TitleSessionTest, TeardownLetsAKeptPaneHostGoBeforeTheGame) {
    struct Case {
        const char* name;
        bool refusedExecutable;
    };
    const Case cases[] = {{"booted, not the selector's", false}, {"executable refused, Game held", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> good = availability.bytes;
        if (c.refusedExecutable) availability.bytes.assign(16, 0);
        // Notes, when the last callback holding it goes, whether the session still held its Game.
        struct Witness {
            TitleSession* session = nullptr;
            std::optional<bool>* gameAlive = nullptr;
            ~Witness() {
                if (session != nullptr) *gameAlive = session->game() != nullptr;
            }
        };
        std::optional<bool> gameAlive;
        auto s = session(TitleSession::Role::panel, false);
        {
            auto witness = std::make_shared<Witness>();
            witness->session = s.get();
            witness->gameAlive = &gameAlive;
            s->setPaneHost({.built = [witness](bool) {}, .show = [witness] {}});
        }
        EXPECT_EQ(s->boot(), !c.refusedExecutable);
        ASSERT_NE(s->game(), nullptr);
        EXPECT_FALSE(gameAlive.has_value()) << "kept until teardown";
        s.reset();
        ASSERT_TRUE(gameAlive.has_value());
        EXPECT_TRUE(*gameAlive);
        availability.bytes = good;
    }
}

TEST_F(TitleSessionTest, TheDebugConsoleHoldsStepsAndQuitsTheForegroundRunOnly) {
    LogCapture logs;
    auto s = session();
    EXPECT_FALSE(s->claimDebugEndpoint()); // nothing booted yet
    ASSERT_TRUE(s->boot());
    DbgServer& server = s->game()->dbgServer;
    server.addStep(); // the step key: paused, one field to run
    s->step();
    EXPECT_EQ(fields(*s), 1u);
    EXPECT_TRUE(server.paused);
    EXPECT_EQ(server.stepsLeft, 0);
    server.paused = false;

    auto panel = session(TitleSession::Role::panel);
    ASSERT_TRUE(panel->boot());
    panel->game()->dbgServer.quitRequested = true;
    panel->step();
    EXPECT_EQ(panel->endCode, EndCode::running);
    EXPECT_TRUE(panel->game()->dbgServer.quitRequested.load()); // a panel never takes it

    server.quitRequested = true;
    s->step();
    EXPECT_EQ(s->endCode, EndCode::quit);
    EXPECT_EQ(s->steps, 1u);
    EXPECT_FALSE(server.quitRequested.load());
    EXPECT_TRUE(logs.contains("Testa was asked to quit after 1 step(s)"));

    // One session at a time holds the endpoint; the other may take it once it is free.
    EXPECT_TRUE(s->claimDebugEndpoint());
    EXPECT_TRUE(s->claimDebugEndpoint());
    EXPECT_FALSE(panel->claimDebugEndpoint());
    EXPECT_TRUE(logs.contains("another session still holds the debug endpoint; Testa cannot claim it"));
    s.reset();
    EXPECT_TRUE(panel->claimDebugEndpoint());
}

TEST_F(TitleSessionTest, TheConsolesFaultVerbEndsTheSessionWithTheDrawFault) {
    psx::render::RenderDevice faultDevice;
    services.device = &faultDevice;
    auto s = session();
    ASSERT_TRUE(s->boot());
    s->step();
    EXPECT_EQ(s->endCode, EndCode::running);
    std::vector<std::string> reply;
    const psx::debug::CommandArgs args("gpufault");
    s->game()->debugCommands.run(s->core(), args, [&](std::string_view line) { reply.emplace_back(line); });
    EXPECT_EQ(reply, std::vector<std::string>{"the presentation device is latched off; the session ends at its next step"});
    EXPECT_TRUE(faultDevice.latched());
    EXPECT_EQ(faultDevice.cause(), psx::render::FaultCause::Gpu);
    EXPECT_EQ(faultDevice.faultText().find("latched through the control channel") != std::string::npos, true)
        << faultDevice.faultText();
    s->step();
    EXPECT_EQ(s->endCode, EndCode::drawFault);
    s.reset();
    services.device = &device;
}

TEST_F(TitleSessionTest, BootRefusals) {
    {
        LogCapture logs;
        availability.state = psx::host::AvailabilityState::notProvisioned;
        auto s = session();
        EXPECT_FALSE(s->boot());
        EXPECT_TRUE(logs.contains("Testa has no authenticated executable"));
        EXPECT_EQ(s->game(), nullptr);
        availability.state = psx::host::AvailabilityState::authenticated;
    }
    {
        LogCapture logs;
        const std::vector<std::uint8_t> good = availability.bytes;
        availability.bytes.assign(16, 0);
        auto s = session();
        EXPECT_FALSE(s->boot());
        EXPECT_TRUE(logs.contains("Testa refused its executable " + std::string(FIELD_LOOP_EXE) + ": "));
        EXPECT_NE(s->game(), nullptr); // held, unbooted
        s->step();
        EXPECT_EQ(s->steps, 0u);
        availability.bytes = good;
    }
    {
        // A runtime that installed no frame driver cannot run at all: preparing its frame loop ends the
        // process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        runtime->withDriver = false;
        auto s = session();
        EXPECT_DEATH(s->boot(), "\\[frame-loop:error\\] the title runtime installed no FrameDriver");
        runtime->withDriver = true;
    }
    auto unbooted = session();
    EXPECT_DEATH(unbooted->core(), "testa asked for its Core before boot\\(\\)");
}

TEST_F(TitleSessionTest, OnlyTheFirstForegroundSessionOfTheProcessLoadsTheStartUpState) {
    budget.limit = 0;
    tallow::cvar::VarBase* setting = tallow::cvar::find("ZENTRIX_LOAD_STATE");
    ASSERT_NE(setting, nullptr);
    const std::string path = savedState(3, dir_ / "states" / "three.state");
    ASSERT_TRUE(setting->apply(path, tallow::cvar::Layer::runtime));
    services.loadStatePending = true;

    LogCapture logs;
    auto panel = session(TitleSession::Role::panel);
    ASSERT_TRUE(panel->boot());
    EXPECT_EQ(fields(*panel), 0u) << "a panel boots without the state";
    EXPECT_TRUE(services.loadStatePending);
    panel.reset();

    auto first = session();
    ASSERT_TRUE(first->boot());
    EXPECT_FALSE(services.loadStatePending);
    EXPECT_EQ(fields(*first), 3u);
    EXPECT_TRUE(logs.contains("loaded " + path + ": "));
    first->step();
    EXPECT_EQ(fields(*first), 4u) << "the loaded machine runs on";
    first.reset();

    auto second = session();
    ASSERT_TRUE(second->boot());
    EXPECT_EQ(fields(*second), 0u) << "a later session boots without it";
    EXPECT_EQ(logs.count("loaded " + path + ": "), 1u);
    second.reset();
    setting->clear(tallow::cvar::Layer::runtime);
}

TEST_F(TitleSessionTest, AStartUpStateThatCannotBeLoadedEndsTheProcess) {
    tallow::cvar::VarBase* setting = tallow::cvar::find("ZENTRIX_LOAD_STATE");
    ASSERT_NE(setting, nullptr);
    const std::string missing = (dir_ / "missing.state").string();
    ASSERT_TRUE(setting->apply(missing, tallow::cvar::Layer::runtime));
    auto s = session();
    // The fixture's log capture holds the line; the program's own run checks it (the title's process test).
    EXPECT_EXIT(s->boot(), ::testing::ExitedWithCode(1), "");
    setting->clear(tallow::cvar::Layer::runtime);
}

TEST_F(TitleSessionTest, HostRefusesAnExecutableBeforeMakingTheProcessServices) {
    const std::string path = (dir_ / "TEST_001.01").string();
    std::ofstream(path) << "not a console executable";
    LogCapture logs;
    psx::host::ProductHost host(*catalog);
    EXPECT_EQ(host.runExecutable(path), 2);
    EXPECT_FALSE(host.hasProcess());
    EXPECT_TRUE(logs.contains("expected 0 bytes, got 24"));
}

} // namespace
