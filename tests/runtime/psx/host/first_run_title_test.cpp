// One process from the first run to the game: the product host finds no disc, opens the setup window
// (the test presses Return and answers the file dialog), the chosen disc is accepted and saved,
// the title's executable is extracted from it, and the title boots in its own window and runs a few
// fields with its menu shown over them. The document layer comes up for the setup screen, goes down with
// it, and comes up again for the title's overlay. The title is a small guest program that counts fields.
#include "fake_file_dialog.h"
#include "guest_fixture.h"
#include "host_fixture.h"

#include "cpu/recomp_executor.h"
#include "psx/catalog/single_title_catalog.h"
#include "psx/hle/stock_vsync.h"
#include "psx/present/display_presenter.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/product_host.h"
#include "psx/host/provisioning.h"
#include "psx/render/render_device.h"
#include "rml/core.h"
#include "tallow/cvar.h"
#include "setup_session.h"
#include "setup_view.h"
#include "ui/rml_render_interface_gpu.h"
#include "ui/rml_ui_library.h"
#include "window_host.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>


#include <cstddef>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace first_run_title {

namespace fs = std::filesystem;
using zentrix::test::pinWindowLibraries;

constexpr std::uint32_t kVSyncAddress = 0x80001000;

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

// The test title's identity for an executable: its size and header fields, with `digest` pinned.
psx::host::TitleIdentity identityOf(const std::vector<std::uint8_t>& exe, const std::string& digest) {
    psx::host::TitleIdentity identity = zentrix::test::testIdentity(digest);
    identity.executableSize = exe.size();
    identity.entry = le32(exe, 0x10);
    identity.globalPointer = le32(exe, 0x14);
    identity.textAddress = le32(exe, 0x18);
    identity.textSize = le32(exe, 0x1C);
    identity.stackAddress = le32(exe, 0x30);
    identity.stackOffset = le32(exe, 0x34);
    return identity;
}

// The test title's executable: the guest program that runs to its VSync wait, field after field.
std::vector<std::uint8_t> fieldLoopExecutable() {
    std::ifstream in(FIELD_LOOP_EXE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets each setting on the runtime layer, noting it in `touched` for clearRuntimeSettings.
void applyRuntimeSettings(std::initializer_list<std::pair<const char*, const char*>> settings,
                          std::vector<tallow::cvar::VarBase*>& touched) {
    for (const auto& [name, value] : settings) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::runtime)) << name;
        touched.push_back(var);
    }
}

void clearRuntimeSettings(const std::vector<tallow::cvar::VarBase*>& touched) {
    for (auto* var : touched)
        var->clear(tallow::cvar::Layer::runtime);
}

// Runs the guest to its next VSync wait, counts the field as delivered and shows its picture. The first field shows the
// title's menu, as Escape would; the driver notes whether the overlay is up and shown, and how many
// draws the menu's renderer has made.
struct FieldDriver : psx::game::FrameDriver {
    Game& game;
    explicit FieldDriver(Game& g) : game(g) {}
    void stepFrame(Core& core, unsigned) override {
        if (game.overlay.up() && !game.overlay.visible()) game.overlay.setVisible(true);
        core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1u << 16, 1u << 16});
        ++game.framePresenter.commitCount;
        game.presenter.build(psx::present::PresentCompletion::main);
        game.presenter.showAt(std::nullopt, {});
        overlayUp = overlayUp || game.overlay.up();
        menuShown = menuShown || game.overlay.visible();
        if (game.renderDevice != nullptr && game.renderDevice->rmlUi() != nullptr &&
            game.renderDevice->rmlUi()->renderInterface() != nullptr)
            menuDraws = game.renderDevice->rmlUi()->renderInterface()->drawn();
    }
    inline static bool overlayUp = false;
    inline static bool menuShown = false;
    inline static std::uint64_t menuDraws = 0;
};

// The setup screen's renderer draws through the GL driver, which leaves SDL's X11 video when the setup
// screen quits video; the blocks the driver keeps in its own globals would then be reported as leaks,
// with no module left to name. Pinned while it is loaded, the driver keeps them reachable.
void pinGlDrivers() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("_dri.so") != std::string_view::npos || name.find("libgallium") != std::string_view::npos)
                static_cast<std::vector<std::string>*>(out)->emplace_back(name);
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers)
        dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

class FieldRuntime : public zentrix::test::TestRuntime {
public:
    int fieldsRun = 0;
    const psx::hle::StockVSync vsync{kVSyncAddress, 0};
    void registerOverrides(Game& game) override { vsync.bind(game); }
    std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
        return std::make_unique<FieldDriver>(game);
    }
};

class FirstRunToTitle : public zentrix::test::HostFixture {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        // No sound device: the audio library SDL would load keeps its parsed configuration in its own
        // globals and goes when the title's audio closes, after which a sanitized process reports every
        // node of it (hundreds of reports, minutes of symbolising at exit). The title's sound is not what
        // this test is about.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    }
};

TEST_F(FirstRunToTitle, SetupScreenThenTheTitleInOneProcess) {
    pinWindowLibraries();
    const std::vector<std::uint8_t> exe = fieldLoopExecutable();
    ASSERT_GT(exe.size(), 0x800u);
    const std::string digest = zentrix::test::digestOf(exe);
    psx::host::TitleIdentity identity = identityOf(exe, digest);
    const fs::path disc = dir_ / "game.chd";
    zentrix::test::writeTitleDisc(disc, exe);

    std::vector<tallow::cvar::VarBase*> touched;
    ASSERT_NO_FATAL_FAILURE(applyRuntimeSettings({{"ZENTRIX_SHOW_WINDOW", "1"},
                                                  {"ZENTRIX_NATIVE_FRAMES", "3"},
                                                  {"ZENTRIX_PRESENT_SINK", "320x240"},
                                                  {"ZENTRIX_ASSET_DIR", ZENTRIX_UI_BUILT_ASSETS}},
                                                 touched));
    psx::host::SingleTitleCatalog catalog(identity, "scratch/bin", std::make_unique<FieldRuntime>());

    int frames = 0;
    bool accepted = false;
    zentrix::test::FakeFileDialog dialog(dir_ / "dialog");
    dialog.answer({zentrix::test::FakeFileDialog::choose(disc)});
    psx::host::FirstRunTestHooks hooks;
    hooks.framed = [&](setup_ui::View&, const setup_ui::Session& session) {
        ++frames;
        if (frames == 1) {
            pinGlDrivers();
            SDL_Event e{};
            e.type = SDL_EVENT_KEY_DOWN;
            e.key.key = SDLK_RETURN;
            e.key.down = true;
            SDL_PushEvent(&e);
        }
        accepted = accepted || session.status() == setup_ui::Status::accepted;
        if (frames > 500) {
            ADD_FAILURE() << "the setup screen did not end";
            SDL_Event e{};
            e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
            SDL_PushEvent(&e);
        }
    };
    psx::host::setFirstRunTestHooks(&hooks);
    int status = -1;
    {
        psx::host::ProductHost host(catalog);
        char program[] = "zentrix";
        char* argv[] = {program, nullptr};
        status = host.run(1, argv);
    }
    psx::host::setFirstRunTestHooks(nullptr);
    clearRuntimeSettings(touched);

    EXPECT_EQ(status, 0);
    if (status != 0)
        for (const std::string& line : log_.snapshot())
            std::cerr << line << "\n";
    EXPECT_TRUE(accepted);
    EXPECT_EQ(psx::host::SavedDisc(identity).load(), disc.string());
    EXPECT_TRUE(log_.contains("extracted TEST_001.01;1 from Testgame's disc to "));
    EXPECT_TRUE(log_.contains("Testgame (TEST_001.01) booted"));
    EXPECT_FALSE(log_.contains("setup was closed without a disc"));
    // The document layer came up again after the setup screen had shut it down: the title's menu is built.
    EXPECT_TRUE(log_.contains("menu built: 4 tabs, 4 panes, 5 rows, 2 readouts"));
    EXPECT_TRUE(log_.contains("overlay up (sink 320x240, 4/4 fonts, 4 tabs / 5 rows, ESC to toggle)"));
    EXPECT_TRUE(FieldDriver::overlayUp);
    EXPECT_TRUE(FieldDriver::menuShown);
    EXPECT_GT(FieldDriver::menuDraws, 0u) << "the menu is drawn over the title's pictures";
}

// The start-up judgement the tests give their title: an executable whose last byte is 0xEE has start-up
// code its start could not perform.
std::string refuseMarkedStartUp(std::span<const std::uint8_t> executable) {
    return !executable.empty() && executable.back() == 0xEE ? "its start-up code is not one this title can start"
                                                            : std::string();
}

std::string statusText() {
    Rml::Context* context = Rml::GetContext("setup");
    if (context == nullptr || context->GetNumDocuments() == 0) return "<no page>";
    Rml::Element* status = context->GetDocument(0)->GetElementById("status");
    return status == nullptr ? "<no status>" : Rml::StringUtilities::DecodeRml(status->GetInnerRML());
}

// Presses Return on the setup screen: the screen's file slot asks for a file.
void pressReturn() {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = SDLK_RETURN;
    e.key.down = true;
    SDL_PushEvent(&e);
}

// One product host run of the title with no argument; the test stands in for the file dialog.
int runProduct(const psx::host::TitleIdentity& identity, psx::host::FirstRunTestHooks& hooks) {
    psx::host::SingleTitleCatalog catalog(identity, "scratch/bin", std::make_unique<FieldRuntime>());
    psx::host::setFirstRunTestHooks(&hooks);
    int status = -1;
    {
        psx::host::ProductHost host(catalog);
        char program[] = "zentrix";
        char* argv[] = {program, nullptr};
        status = host.run(1, argv);
    }
    psx::host::setFirstRunTestHooks(nullptr);
    return status;
}

// A saved disc that cannot supply the missing executable (moved away, or one whose start-up code the title
// cannot start, saved before that was checked) leads a run with a window to the setup screen. A choice the
// start would refuse is not saved; the good one is, and the title starts.
TEST_F(FirstRunToTitle, ASavedDiscThatCannotServeLeadsToTheSetupScreen) {
    pinWindowLibraries();
    const std::vector<std::uint8_t> exe = fieldLoopExecutable();
    ASSERT_GT(exe.size(), 0x800u);
    ASSERT_NE(exe.back(), 0xEE);
    // No digest is pinned, so that only the start-up judgement tells the two executables apart.
    static const std::string kUnpinned;
    psx::host::TitleIdentity identity = identityOf(exe, kUnpinned);
    identity.startUpRefusal = refuseMarkedStartUp;
    const fs::path good = dir_ / "game.chd";
    zentrix::test::writeTitleDisc(good, exe);
    std::vector<std::uint8_t> marked = exe;
    marked.back() = 0xEE;
    const fs::path badStart = dir_ / "bad-start.chd";
    zentrix::test::writeTitleDisc(badStart, marked);

    std::vector<tallow::cvar::VarBase*> touched;
    ASSERT_NO_FATAL_FAILURE(applyRuntimeSettings(
        {{"ZENTRIX_SHOW_WINDOW", "1"}, {"ZENTRIX_NATIVE_FRAMES", "2"}, {"ZENTRIX_PRESENT_SINK", "320x240"}}, touched));
    for (const fs::path& saved : {dir_ / "moved.chd", badStart}) {
        SCOPED_TRACE(saved.filename().string());
        fs::remove_all("scratch");
        ASSERT_TRUE(psx::host::SavedDisc(identity).save(saved));
        // The player first picks the disc whose start-up code cannot start, then the good one.
        zentrix::test::FakeFileDialog dialog(dir_ / "dialog");
        dialog.answer(
            {zentrix::test::FakeFileDialog::choose(badStart), zentrix::test::FakeFileDialog::choose(good)});
        std::vector<std::string> verdicts;
        std::optional<std::string> savedWhileRefused;
        int frames = 0;
        psx::host::FirstRunTestHooks hooks;
        hooks.framed = [&](setup_ui::View&, const setup_ui::Session& session) {
            ++frames;
            if (frames == 1) {
                pinGlDrivers();
                pressReturn();
            }
            if (session.status() == setup_ui::Status::rejected &&
                (verdicts.empty() || verdicts.back() != statusText())) {
                verdicts.push_back(statusText());
                savedWhileRefused = psx::host::SavedDisc(identity).load();
                pressReturn();
            }
            if (frames > 500) {
                ADD_FAILURE() << "the setup screen did not end";
                SDL_Event e{};
                e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
                SDL_PushEvent(&e);
            }
        };
        const int status = runProduct(identity, hooks);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dialog.shown(), 2);
        EXPECT_EQ(verdicts,
                  std::vector<std::string>{"bad-start.chd is not Testgame (TEST_001.01): TEST_001.01 "
                                           "identity mismatch: its start-up code is not one this title "
                                           "can start"});
        EXPECT_EQ(savedWhileRefused, saved.string()) << "a choice the start would refuse is not saved";
        EXPECT_EQ(psx::host::SavedDisc(identity).load(), good.string());
        EXPECT_TRUE(log_.contains("Testgame (TEST_001.01) booted"));
        if (status != 0)
            for (const std::string& line : log_.snapshot())
                std::cerr << line << "\n";
    }
    clearRuntimeSettings(touched);
}

// When the title's start-up file cannot be written (scratch/bin a link, or a file in its way), the setup
// screen comes once, as for any missing executable; after the disc is accepted the run goes on to the
// executable, which is still not there, and ends with selection's words. A later run, whose saved disc is
// good but whose executable still cannot be written, gets the screen again; once the player has mended the
// folder and chosen the disc, the title starts.
TEST_F(FirstRunToTitle, AnExecutableThatCannotBeWrittenEndsTheRunAfterTheSetupScreen) {
    pinWindowLibraries();
    const std::vector<std::uint8_t> exe = fieldLoopExecutable();
    ASSERT_GT(exe.size(), 0x800u);
    const std::string digest = zentrix::test::digestOf(exe);
    psx::host::TitleIdentity identity = identityOf(exe, digest);
    const fs::path disc = dir_ / "game.chd";
    zentrix::test::writeTitleDisc(disc, exe);
    const fs::path outside = dir_ / "outside";

    struct Case {
        const char* name;
        std::function<void()> obstruct;
        std::string why; // selection's reason when the run goes on to the executable
    };
    const Case cases[] = {
        {"scratch/bin a link",
         [&] {
             fs::create_directories(outside);
             fs::create_directories("scratch");
             fs::create_directory_symlink(outside, "scratch/bin");
         },
         "No such file or directory"},
        {"a file in the way",
         [&] {
             fs::create_directories("scratch");
             std::ofstream("scratch/bin") << "not a folder";
         },
         "Not a directory"},
    };
    std::vector<tallow::cvar::VarBase*> touched;
    ASSERT_NO_FATAL_FAILURE(applyRuntimeSettings(
        {{"ZENTRIX_SHOW_WINDOW", "1"}, {"ZENTRIX_NATIVE_FRAMES", "2"}, {"ZENTRIX_PRESENT_SINK", "320x240"}}, touched));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("scratch");
        fs::remove_all(outside);
        fs::remove(userDir() / "disc-path");
        c.obstruct();
        for (const bool mend : {false, true}) {
            SCOPED_TRACE(mend ? "a later run" : "the first run");
            zentrix::test::FakeFileDialog dialog(dir_ / "dialog");
            dialog.answer({zentrix::test::FakeFileDialog::choose(disc)});
            int screens = 0;
            int frames = 0;
            bool fresh = true; // the next frame is a new screen's first
            psx::host::FirstRunTestHooks hooks;
            hooks.framed = [&](setup_ui::View&, const setup_ui::Session& session) {
                if (++frames > 500) {
                    ADD_FAILURE() << "the setup screen did not end";
                    SDL_Event e{};
                    e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
                    SDL_PushEvent(&e);
                    return;
                }
                // An accepted disc's frame is its screen's last.
                if (!std::exchange(fresh, session.status() == setup_ui::Status::accepted)) return;
                ++screens;
                pinGlDrivers();
                if (mend) fs::remove_all("scratch/bin");
                pressReturn();
            };
            const std::size_t errorsBefore = log_.count(":error]");
            const int status = runProduct(identity, hooks);
            EXPECT_EQ(screens, 1);
            EXPECT_EQ(psx::host::SavedDisc(identity).load(), disc.string()) << "the accepted disc is kept";
            if (!mend) {
                EXPECT_EQ(status, 2);
                const std::vector<std::string> lines = log_.snapshot();
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines.back().find("[boot:error] cannot read scratch/bin/testgame/TEST_001.01: " + c.why),
                          std::string::npos)
                    << lines.back();
                EXPECT_FALSE(log_.contains("setup was closed without a disc"));
                if (fs::exists(outside)) {
                    EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written through the link";
                }
                // With no disc named before the screen, only the provisioning after it reached the write: its
                // error, then selection's words, which end the run.
                EXPECT_EQ(log_.count(":error]"), errorsBefore + 2) << ::testing::PrintToString(log_.snapshot());
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(log_.contains("Testgame (TEST_001.01) booted"));
                EXPECT_TRUE(fs::is_regular_file(identity.defaultExecutable("scratch/bin")));
            }
            if (status != (mend ? 0 : 2))
                for (const std::string& line : log_.snapshot())
                    std::cerr << line << "\n";
        }
    }
    clearRuntimeSettings(touched);
}

} // namespace first_run_title
