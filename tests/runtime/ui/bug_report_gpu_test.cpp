// Bug reports on the software Vulkan driver under the virtual X server. The overlay holds the report form
// over its hidden menu and draws it (read back from an offscreen target). Then whole reports from a
// guest program's picture: B through the host input, the captures over the next fields, the form held
// over the frozen game and answered through the debug console from another thread (one of its turns
// photographs the window), and the report directory that stays, one copy of which is kept in the test
// output for a person to read; a report that cannot start, and captures whose writers fail.
#include "ui_fixture.h"
#include "x11_window_grab.h"

#include "bug_report/form.h"
#include "cpu/recomp_executor.h"
#include "guest_fixture.h"
#include "psx/debug/bug_report_session.h"
#include "psx/debug/debug_channel.h"
#include "psx/frame/field_turn.h"
#include "psx/game/title_debug_menu.h"
#include "psx/input/host_input.h"
#include "psx/platform/watchdog.h"
#include "psx/present/display_presenter.h"
#include "psx/present/owner_journal.h"
#include "psx/render/render_state.h"
#include "rml/core.h"

#include <SDL3_image/SDL_image.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;
using bug_report::Form;

psx::input::HostInput& reportInput() {
    static psx::input::HostInput host;
    return host;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A PNG of one colour, as a capture would leave it in a draft.
void writeColourPng(const fs::path& path, int width, int height, Rgba colour) {
    std::vector<Rgba> pixels(std::size_t(width) * std::size_t(height), colour);
    SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    ASSERT_TRUE(IMG_SavePNG(surface, path.c_str())) << SDL_GetError();
    SDL_DestroySurface(surface);
}

void savePng(const std::vector<Rgba>& pixels, int width, int height, const char* name) {
    const fs::path out(ZENTRIX_UI_TEST_OUTPUT);
    fs::create_directories(out);
    SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_ABGR8888,
                                                 const_cast<Rgba*>(pixels.data()), width * 4);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    EXPECT_TRUE(IMG_SavePNG(surface, (out / name).c_str())) << SDL_GetError();
    SDL_DestroySurface(surface);
}

bool near(Rgba pixel, Rgba want, int slack = 6) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(pixel[c]) - int(want[c])) > slack) return false;
    return true;
}

// --- The form on the overlay ----------------------------------------------------------------------------

class BugReportFormGpu : public FontedUiDevice {
protected:
    void TearDown() override {
        game_.reset();
        UiFixture::TearDown();
    }

    MenuRuntime runtime_;
    std::unique_ptr<Game> game_;
};

TEST_F(BugReportFormGpu, TheOverlayHoldsTheFormOverItsHiddenMenuAndDrawsIt) {
    // A bare menu document (no panes), shown when the form opens.
    const fs::path share = temp_.path() / "share";
    copyFonts(share);
    std::ofstream(share / "assets/rml/menu.rml")
        << "<rml><head><style>body { background-color: #ff00ffff; }</style></head><body>menu</body></rml>";
    setting("ZENTRIX_ASSET_DIR", share.string());
    game_ = makeMenuGame(runtime_);
    game_->attachRenderDevice(*device_);
    psx::ui::RmlOverlay& overlay = game_->overlay;
    std::string error;
    std::optional<bug_report::Draft> draft = bug_report::Draft::open(temp_.path() / "reports", "zentrix",
                                                                     std::chrono::system_clock::now(), error);
    ASSERT_TRUE(draft) << error;
    EXPECT_EQ(overlay.showBugReport(*draft), nullptr) << "no form before the overlay is up";

    overlay.init(*device_->rmlUi(), {640, 480});
    ASSERT_NE(overlay.menu(), nullptr);
    writeColourPng(draft->directory() / "screen.png", 64, 48, {0, 200, 0, 255});
    ASSERT_TRUE(draft->attach("screen.png", bug_report::AttachmentRole::screenshot, "On screen", error)) << error;
    std::ofstream(draft->directory() / "state.bin") << "state";
    ASSERT_TRUE(draft->attach("state.bin", bug_report::AttachmentRole::reproduction, "Machine state", error));

    overlay.setVisible(true);
    Form* form = overlay.showBugReport(*draft);
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->loaded());
    EXPECT_FALSE(overlay.visible()) << "the menu hides under the form";
    EXPECT_TRUE(overlay.formOpen());
    EXPECT_TRUE(overlay.holdsInput());
    EXPECT_TRUE(overlay.typingText());

    // Every event goes to the form: Escape cancels it instead of showing the menu.
    const SDL_Event escape = keyEvent(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    overlay.event(&escape);
    EXPECT_EQ(form->outcome(), Form::kCancelRequested);
    EXPECT_FALSE(overlay.visible());
    overlay.closeBugReport();
    EXPECT_FALSE(overlay.formOpen());
    EXPECT_FALSE(overlay.holdsInput());

    // Opened again and drawn into a picture of the veil's size.
    form = overlay.showBugReport(*draft);
    ASSERT_NE(form, nullptr);
    constexpr int kWidth = 640, kHeight = 480;
    // Laid out at the size the overlay came up with (a frame would follow the hidden window's size).
    ASSERT_EQ(overlay.context()->GetDimensions(), (Rml::Vector2i{kWidth, kHeight}));
    overlay.context()->Update();
    // The panel scrolls: the buttons come into view as Tab would bring them.
    Rml::ElementDocument* shown = overlay.context()->GetDocument(overlay.context()->GetNumDocuments() - 1);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(shown->GetElementById("save"), nullptr);
    shown->GetElementById("save")->ScrollIntoView();
    Target target(*device_, kWidth, kHeight);
    const auto pixels = target.draw({0, 0, 0, 255}, [&](SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass) {
        overlay.recordGpu(cmd, pass, kWidth, kHeight, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
    });
    ASSERT_EQ(pixels.size(), std::size_t(kWidth * kHeight));
    savePng(pixels, kWidth, kHeight, "bug_report_form_readback.png");
    Rml::ElementDocument* document = overlay.context()->GetDocument(overlay.context()->GetNumDocuments() - 1);
    ASSERT_NE(document, nullptr);
    auto pixel = [&](float x, float y) {
        const int px = std::clamp(int(x), 0, kWidth - 1), py = std::clamp(int(y), 0, kHeight - 1);
        return pixels[std::size_t(py) * kWidth + std::size_t(px)];
    };
    auto centre = [&](const char* id) {
        Rml::Element* e = document->GetElementById(id);
        EXPECT_NE(e, nullptr) << id;
        const Rml::Vector2f at = e ? e->GetAbsoluteOffset() : Rml::Vector2f{};
        const Rml::Vector2f size = e ? e->GetBoxSize() : Rml::Vector2f{};
        return pixel(at.x + size.x / 2, at.y + size.y / 2);
    };
    EXPECT_TRUE(near(pixels[std::size_t(2) * kWidth + 2], {0, 0, 0})) << "the veil over black";
    EXPECT_TRUE(near(centre("panel"), {0x1b, 0x1c, 0x21}, 10)) << "the panel";
    Rml::ElementList pictures;
    document->GetElementsByTagName(pictures, "img");
    ASSERT_EQ(pictures.size(), 1u);
    const Rml::Vector2f at = pictures[0]->GetAbsoluteOffset(), size = pictures[0]->GetBoxSize();
    EXPECT_GT(size.x, 20.f);
    EXPECT_TRUE(near(pixel(at.x + size.x / 2, at.y + size.y / 2), {0, 200, 0}, 10))
        << "the screen shot, resolved against the draft";
    // Save in blue, with its light text on it.
    Rml::Element* save = document->GetElementById("save");
    ASSERT_NE(save, nullptr);
    const Rml::Vector2f s = save->GetAbsoluteOffset(), sz = save->GetBoxSize();
    int blue = 0, light = 0;
    for (int y = int(s.y); y < int(s.y + sz.y); ++y)
        for (int x = int(s.x); x < int(s.x + sz.x); ++x) {
            const Rgba p = pixel(float(x), float(y));
            blue += near(p, {0x2f, 0x66, 0xd6}, 8) ? 1 : 0;
            light += (p[0] > 160 && p[1] > 160 && p[2] > 160) ? 1 : 0;
        }
    EXPECT_GT(blue, int(sz.x * sz.y) / 3) << "the save button";
    EXPECT_GT(light, 3) << "its label";
    overlay.closeBugReport();
}

// --- Whole reports from a guest program's picture --------------------------------------------------------

#ifdef DRAW_EXE

struct ReportWindow {
    static constexpr const char* kSink = "320x240";
    static constexpr bool kShown = true;
};

constexpr int kScancodeB = 5;

class BugReportOnScreen : public MenuAssetsDevice<ReportWindow> {
protected:
    using Step = std::function<void(Game&, Form*)>;

    void SetUp() override {
        SharedRenderDevice::SetUp();
        if (HasFatalFailure()) return;
        setting("ZENTRIX_ASSET_DIR", assets_->str());
        setting("ZENTRIX_BUG_REPORT_DIR", root().string());
        setting("ZENTRIX_CARD", (temp_.path() / "card.mcr").string());
        setting("ZENTRIX_PAD_RECORD", (temp_.path() / "session.pad").string());
        machine_ = std::make_unique<GuestMachine>();
        // The console's commands come from the script's thread; while the fields run only the form's turns
        // serve them (these fields have no field end), and runReport serves the rest once they are over.
        channel_.setDeadline(std::chrono::minutes(10));
        machine_->game().dbgServer.channel = &channel_;
        ASSERT_TRUE(machine_->game().dbgServer.claimEndpoint());
        menu_.verb({"script", "the next scripted answer to the report form", {}, [this](psx::game::DebugCall call) {
                        runStep(*call.core.game);
                    }});
        machine_->runtime().menu = &menu_;
    }
    void TearDown() override {
        if (machine_) reportInput().detachOverlay(&machine_->game().overlay);
        machine_.reset();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        UiFixture::TearDown();
    }

    fs::path root() const { return temp_.path() / "reports"; }
    Game& game() { return machine_->game(); }
    Core& core() { return machine_->core(); }
    psx::debug::BugReportSession& session() { return game().bugReport; }

    // The guest draws its picture; the Game presents through the window.
    void boot() {
        Game& g = game();
        g.pad.hostInput = &reportInput();
        reportInput().attachOverlay(&g.overlay);
        g.attachRenderDevice(*device_);
        psx::gpu::GpuDevice& gpu = g.core.gpuDevice();
        gpu.gp1(0x08000001u, 0);
        gpu.gp1(0x05000000u, 0);
        gpu.gp1(0x07000000u | (256u << 10) | 16u, 0);
        ASSERT_TRUE(machine_->loadExe(DRAW_EXE).identity);
        const psx::cpu::ExecutionBudget budget{1u << 24, 1u << 20};
        std::uint32_t pc = core().regs.pc;
        psx::cpu::ExecutionResult r;
        for (int runs = 0; runs < 50; ++runs) {
            r = core().recompExecutor().executeUntilExit(pc, budget);
            pc = r.pc;
            if (r.reason != psx::cpu::ExecutionExitReason::budgetExhausted) break;
        }
        ASSERT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;
    }

    // One field as a title session turns it: the field start, the pad service, the record committed and
    // presented. `blend` turns the field's present into a blend of two records, as the in-between frames
    // would, before it is shown: the presenter's clock stands far before every deadline, so each present
    // waits to be shown until the test has made it a blend.
    void field(bool blend = false) {
        psx::present::DisplayPresenter& presenter = game().presenter;
        if (blend) {
            presenter.host.now = [] { return -1e9; };
            presenter.host.sleep = [](std::uint64_t) {};
        }
        psx::frame::FieldTurn turn;
        turn.beginField(core());
        game().pad.serviceFrame();
        game().framePresenter.commit(&core(), 1);
        if (blend) {
            ASSERT_TRUE(presenter.scheduled) << "the present waits for its deadline";
            ASSERT_TRUE(presenter.scheduled->note.shown);
            presenter.scheduled->note.from = *presenter.scheduled->note.shown - 1;
            presenter.finishShow();
        }
    }
    void pressB() {
        reportInput().noteHostKey(kScancodeB, true);
        field();
        reportInput().noteHostKey(kScancodeB, false);
    }

    // Runs fields until the report is over, with the script's thread answering the form: each step is
    // one debug command served by one idle turn of the form.
    void runReport(std::deque<Step> steps, int maxFields = 8) {
        steps_ = std::move(steps);
        const std::size_t count = steps_.size();
        std::atomic<bool> over{false}, finished{false};
        std::thread script([&] {
            for (std::size_t i = 0; i < count; ++i) channel_.submit("script");
            // Any further turn cancels a form still open: a script that decides nothing cannot hang.
            while (!over.load()) channel_.submit("script");
            finished = true;
        });
        for (int i = 0; i < maxFields && (session().phase() != psx::debug::BugReportSession::kIdle || i == 0); ++i)
            field();
        over = true;
        while (!finished.load()) {
            game().dbgServer.service(&core());
            std::this_thread::yield();
        }
        script.join();
        EXPECT_TRUE(steps_.empty()) << steps_.size() << " scripted step(s) never ran";
    }

    void runStep(Game& g) {
        Form* form = g.overlay.form();
        if (steps_.empty()) {
            if (form != nullptr && form->outcome() == Form::kOpen) {
                ADD_FAILURE() << "the script ended with the form still open";
                form->requestCancel();
            }
            return;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        step(g, form);
    }

    // The report directories under the root.
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root(), ec)) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    psx::debug::DebugChannel channel_;
    psx::game::TitleDebugMenu menu_;
    std::unique_ptr<GuestMachine> machine_;
    std::deque<Step> steps_;
};

TEST_F(BugReportOnScreen, APressOfBSavesAReportWithItsCapturesAndAWrittenSummary) {
    LogCapture log;
    boot();
    field();
    field();
    // A draw the owner journal could not attribute: the report carries the journal's rows.
    psx::present::OwnerFinding finding;
    finding.entry = 0x80012340;
    finding.table = 3;
    finding.count = 12;
    finding.command = 0x2C;
    game().ownerJournal.record(core(), finding, true);
    ASSERT_EQ(game().ownerJournal.rows().size(), 1u);
    const std::string ownerRow = game().ownerJournal.rowJson(core(), game().ownerJournal.rows()[0]);
    EXPECT_FALSE(psx::platform::Watchdog::suspended());
    pressB();
    EXPECT_EQ(session().phase(), psx::debug::BugReportSession::kRequested);

    WindowGrab shot;
    std::deque<Step> steps;
    // The watchdog rests while the form is held; B does nothing while it is up.
    steps.push_back([&](Game& g, Form* form) {
        ASSERT_NE(form, nullptr);
        EXPECT_TRUE(psx::platform::Watchdog::suspended());
        EXPECT_TRUE(g.bugReport.holdingForm());
        reportInput().noteHostKey(kScancodeB, true);
    });
    // The window shows the form over the frozen picture.
    steps.push_back([&](Game& g, Form*) {
        reportInput().noteHostKey(kScancodeB, false);
        for (int presents = 0; presents < 32; ++presents) {
            g.presenter.repaint();
            shot = grabX11Window(device_->window().window());
            if (!shot.pixels.empty() && near(shot.pixels[std::size_t(2) * 320 + 2], {0, 0, 72}, 12)) break;
        }
    });
    // A blank summary is refused and shown; the player's text stays.
    steps.push_back([&](Game&, Form* form) {
        ASSERT_NE(form, nullptr);
        form->fill({"  \n", "It happened."});
        form->requestSave();
    });
    steps.push_back([&](Game&, Form* form) {
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->outcome(), Form::kOpen);
        EXPECT_EQ(form->text().description, "It happened.");
        form->fill({"Door | stays `shut`", "It happened.\nTwice."});
        form->requestSave();
    });
    runReport(std::move(steps));

    EXPECT_EQ(session().phase(), psx::debug::BugReportSession::kIdle);
    EXPECT_FALSE(game().overlay.formOpen());
    EXPECT_FALSE(psx::platform::Watchdog::suspended());
    EXPECT_TRUE(log.contains("[bugreport:warn] save refused: write a one-line summary first"));
    ASSERT_EQ(shot.width, 320);
    ASSERT_EQ(shot.height, 240);
    savePng(shot.pixels, shot.width, shot.height, "bug_report_form_window.png");
    EXPECT_TRUE(near(shot.pixels[std::size_t(2) * 320 + 2], {0, 0, 72}, 12)) << "the blue fill under the veil";

    const std::vector<fs::path> dirs = reports();
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path report = dirs[0];
    EXPECT_TRUE(report.filename().string().ends_with("-door-stays-shut")) << report;
    EXPECT_TRUE(log.contains("[bugreport] report saved: " + report.string()));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(report)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"README.md", "memcard.mcr", "motion.png", "owners.jsonl", "psx.png",
                                               "report.json", "repro.pad", "screen.png", "state.bin"}));
    EXPECT_EQ(slurp(report / "owners.jsonl"), ownerRow + "\n");
    SDL_Surface* screen = IMG_Load((report / "screen.png").c_str());
    ASSERT_NE(screen, nullptr) << SDL_GetError();
    EXPECT_EQ(screen->w, 320);
    SDL_DestroySurface(screen);

    const std::string json = slurp(report / "report.json");
    EXPECT_NE(json.find("\"summary\": \"Door | stays `shut`\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"render path\",\n      \"value\": \"record\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"build\""), std::string::npos);
    EXPECT_EQ(json.find("Device render"), std::string::npos) << "the kept record was shown whole";
    EXPECT_EQ(json.find("Machine state\","), std::string::npos);
    EXPECT_NE(json.find("ZENTRIX_LOAD_STATE=<report>/state.bin ZENTRIX_PAD_SHOT_AT=30"), std::string::npos);
    EXPECT_NE(json.find("\"file\": \"owners.jsonl\""), std::string::npos) << json;
    const std::string readme = slurp(report / "README.md");
    EXPECT_TRUE(readme.starts_with("# Door | stays `shut`\n\nzentrix \xE2\x80\x94 ")) << readme;
    EXPECT_NE(readme.find("![On screen](screen.png)"), std::string::npos);
    EXPECT_NE(readme.find("| pad frame | "), std::string::npos);

    // A person reads one report in the test output.
    const fs::path kept = fs::path(ZENTRIX_UI_TEST_OUTPUT) / "bug-report-example";
    fs::remove_all(kept);
    fs::create_directories(kept.parent_path());
    fs::copy(report, kept, fs::copy_options::recursive);

    // The game runs on; no second report.
    field();
    field();
    EXPECT_EQ(session().phase(), psx::debug::BugReportSession::kIdle);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(BugReportOnScreen, BlendedPresentsForceTheShotAndAFailedStateGivesTheReplay) {
    setting("ZENTRIX_BUG_REPORT_CLIP", "0");
    LogCapture log;
    boot();
    field(true);
    pressB();
    // The draft opens at the next boundary; a directory in the way of the state makes its save fail.
    field(true);
    ASSERT_EQ(session().phase(), psx::debug::BugReportSession::kCapturing);
    std::vector<fs::path> drafts = reports();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_TRUE(drafts[0].filename().string().ends_with(".draft"));
    fs::create_directories(drafts[0] / "state.bin" / "in-the-way");
    // Three boundaries wait for a record shown whole; the fourth shoots the screen as it is.
    for (int i = 0; i < 3; ++i) {
        field(true);
        ASSERT_EQ(session().phase(), psx::debug::BugReportSession::kCapturing) << i;
    }

    std::deque<Step> steps;
    steps.push_back([](Game&, Form* form) {
        ASSERT_NE(form, nullptr);
        form->fill({"Blended", ""});
        form->requestSave();
    });
    runReport(std::move(steps));
    const std::vector<fs::path> dirs = reports();
    ASSERT_EQ(dirs.size(), 1u);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dirs[0])) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"README.md", "memcard.mcr", "report.json", "repro.pad", "screen.png",
                                               "state.bin"}))
        << "the state's directory stays, unattached; no psx.png, no motion.png";
    const std::string json = slurp(dirs[0] / "report.json");
    EXPECT_NE(json.find("\"value\": \"not captured (no frame was sealed and shown whole in 4 fields)\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\": \"Machine state\",\n      \"value\": \"not captured: "), std::string::npos) << json;
    const std::size_t at = json.find("\"name\": \"pad frame\",\n      \"value\": \"");
    ASSERT_NE(at, std::string::npos);
    const std::string p = json.substr(at + 37, json.find('"', at + 37) - at - 37);
    EXPECT_NE(json.find("ZENTRIX_PAD_REPLAY=<report>/repro.pad ZENTRIX_PAD_SHOT_AT=" + p + "\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("scratch/screenshots/padshot_" + p + ".ppm."), std::string::npos);
    EXPECT_FALSE(log.contains("motion.png")) << "the clip is off: no warning";
}

// A report whose folder cannot be made is dropped: one error line, nothing over the game and nothing on
// disk, and the player's keys stay the game's. A second B tries again.
TEST_F(BugReportOnScreen, AReportThatCannotStartIsDroppedAndTheGameGoesOn) {
    const fs::path blocker = temp_.path() / "a-file";
    std::ofstream(blocker) << "not a folder";
    const fs::path unusable = blocker / "reports";
    setting("ZENTRIX_BUG_REPORT_DIR", unusable.string());
    LogCapture log;
    boot();
    field();
    pressB();
    // Cross (K) held from here on: the game reads it through the boundary where the draft cannot be made.
    constexpr int kScancodeK = 14;
    reportInput().noteHostKey(kScancodeK, true);
    field();
    EXPECT_EQ(session().phase(), psx::debug::BugReportSession::kIdle);
    EXPECT_EQ(log.count("[bugreport:error] cannot start a report under " + unusable.string() + ": cannot create " +
                        unusable.string() + ": "),
              1u);
    EXPECT_FALSE(game().overlay.formOpen());
    EXPECT_FALSE(game().overlay.holdsInput());
    EXPECT_FALSE(game().overlay.visible());
    for (int i = 0; i < game().overlay.context()->GetNumDocuments(); ++i)
        EXPECT_FALSE(game().overlay.context()->GetDocument(i)->IsVisible()) << "document " << i;
    field();
    EXPECT_EQ(game().pad.liveMask, 0xFFFF & ~0x4000) << "Cross is the game's";
    reportInput().noteHostKey(kScancodeK, false);
    EXPECT_FALSE(fs::exists(unusable));

    pressB();
    field();
    EXPECT_EQ(session().phase(), psx::debug::BugReportSession::kIdle);
    EXPECT_EQ(log.count("[bugreport:error] cannot start a report under "), 2u);
    EXPECT_FALSE(game().overlay.holdsInput());
    EXPECT_FALSE(fs::exists(unusable));
}

// A capture whose writer fails is left out of the report: the device picture's writer says why on its own
// channel, the card's copy fails quietly, and the report goes on without them.
TEST_F(BugReportOnScreen, ACaptureWhoseWriterFailsIsLeftOutAndTheReportGoesOn) {
    LogCapture log;
    boot();
    field();
    pressB();
    field(); // the draft opens; the record sealed now is kept and its present shot
    ASSERT_EQ(session().phase(), psx::debug::BugReportSession::kCapturing);
    std::vector<fs::path> drafts = reports();
    ASSERT_EQ(drafts.size(), 1u);
    // Directories in the way of the device picture and of the card's copy.
    fs::create_directories(drafts[0] / "psx.png" / "in-the-way");
    fs::create_directories(drafts[0] / "memcard.mcr" / "in-the-way");

    std::deque<Step> steps;
    steps.push_back([](Game&, Form* form) {
        ASSERT_NE(form, nullptr);
        form->fill({"Writers failed", ""});
        form->requestSave();
    });
    runReport(std::move(steps));
    const std::vector<fs::path> dirs = reports();
    ASSERT_EQ(dirs.size(), 1u);
    const std::string json = slurp(dirs[0] / "report.json");
    EXPECT_NE(json.find("\"file\": \"screen.png\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"file\": \"state.bin\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"file\": \"psx.png\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"file\": \"memcard.mcr\""), std::string::npos) << json;
    EXPECT_EQ(json.find("Device render"), std::string::npos) << "the picture was kept and shown whole";
    EXPECT_TRUE(log.contains("[image_write:error] ")) << "the picture's writer says why";
    EXPECT_FALSE(log.contains("[bugreport:error]"));
    EXPECT_FALSE(log.contains("[bugreport:warn]"));
    EXPECT_TRUE(log.contains("[bugreport] report saved: " + dirs[0].string()));
}

TEST_F(BugReportOnScreen, CancelLeavesNothingAndADraftLeftBehindGoesAtTheNextGamesFirstField) {
    LogCapture log;
    boot();
    field();
    pressB();
    std::deque<Step> steps;
    steps.push_back([](Game&, Form* form) {
        ASSERT_NE(form, nullptr);
        form->fill({"Never mind", ""});
        form->requestCancel();
    });
    runReport(std::move(steps));
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(log.contains("[bugreport] report cancelled; nothing saved"));

    // A Game that ends between the request and the form takes its draft with it.
    pressB();
    field();
    ASSERT_EQ(session().phase(), psx::debug::BugReportSession::kCapturing);
    ASSERT_EQ(reports().size(), 1u);
    reportInput().detachOverlay(&game().overlay);
    machine_.reset();
    EXPECT_TRUE(reports().empty());

    // One a crash left behind is pruned at the next Game's first field boundary.
    fs::create_directories(root() / "20260101-120000.draft");
    std::ofstream(root() / "20260101-120000.draft" / ".bug-report-draft");
    fs::create_directories(root() / "20260101-120000-kept");
    machine_ = std::make_unique<GuestMachine>();
    psx::frame::FieldTurn().beginField(core());
    EXPECT_EQ(reports(), std::vector<fs::path>{root() / "20260101-120000-kept"});
}

#endif

} // namespace
} // namespace zentrix::test
