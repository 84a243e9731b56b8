// The title selector over a synthetic catalog of four titles, its render device's window hidden on this
// process's virtual X server: the preview sessions' focus, logos and confirmation, the selector's frames and
// ends, its pad and the requests its runtime's verbs leave.
#include "picker_fixture.h"

#include "log_capture.h"
#include "psx/debug/command_args.h"
#include "psx/host/panel_sessions.h"
#include "psx/host/saved_logo.h"
#include "psx/render/render_device.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace zentrix::test {
namespace {

using psx::host::PanelSessions;
using psx::host::PickerContent;
using psx::host::PickerSession;
using psx::host::TitleSession;

// Each test builds a PickerContent from the probed titles and hands it to one of two layers. Tests
// of focus, logos and confirmation call PanelSessions directly, while tests of frames, endings and
// input build a PickerSession and read the outcome and session its run() returns. Both layers get
// the fixture's services, so a test steers a run by assigning budget or quit before calling it.
// What happened inside is then checked through counts of logged lines, the catalog's scripted
// previews and words of guest memory.
class PickerTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // A preview's first picture brings the device up, with its hidden window on this process's virtual
        // X server.
        ZENTRIX_SKIP_WITHOUT_DISPLAY();
        // The window scope is optional so that it can be created after the base set-up and the
        // display check, and removed in TearDown before the base tears down. Resetting it when the
        // test was skipped does nothing.
        window.emplace(ZENTRIX_UI_BUILT_ASSETS);
        config.nopace = true;
    }
    void TearDown() override {
        window.reset();
        HostFixture::TearDown();
    }
    // The list is moved into a member before the content is built, so it lives as long as the
    // fixture instead of ending with the call. A second call overwrites the list of the first. An
    // empty list leaves the titles unfiltered, which gives three panels here because delta has no
    // executable.
    PickerContent content(std::vector<std::string_view> wanted = {}) {
        wantedTitles = std::move(wanted);
        return PickerContent(titles, wantedTitles);
    }

    std::optional<WindowHostScope> window;
    PickerCatalog catalog;
    // Built from the catalog by its initializer, so it has to stay declared after it.
    std::vector<psx::host::TitleAvailability> titles = probedTitles(catalog);
    std::vector<std::string_view> wantedTitles;
    psx::config::Config config;
    psx::render::RenderDevice device;
    std::atomic<bool> quit{false};
    psx::host::RunBudget budget{};
    // Budget and quit are shared with the sessions, not copied: tests assign them after this
    // initializer has run and the next run() obeys the new values.
    psx::host::SessionServices services{
        .config = config, .device = &device, .quitRequested = quit, .budget = budget};
};

TEST_F(PickerTest, StepsWrapAroundBothWaysAndOnlyTheFocusedPreviewRuns) {
    const PickerContent panels = content();
    ASSERT_EQ(panels.panelCount(), 3);
    PanelSessions sessions(catalog, panels, services);
    EXPECT_EQ(log_.count("3 title panel(s) over the probed catalog"), 1u);
    struct Case {
        int from, delta, to;
    };
    // The target is from plus delta, wrapped into 0 to 2 for negative sums too: 0 - 1 gives 2, 2 +
    // 4 = 6 gives 0, and 1 - 7 = -6 gives 0. A plain C++ remainder would leave -1 for the first
    // case. The last case ends on panel 0, which is why the boot further down is alpha's.
    for (const Case c : {Case{0, -1, 2}, Case{2, 4, 0}, Case{0, 1, 1}, Case{1, -7, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.delta));
        sessions.focus(c.from);
        sessions.step(c.delta);
        EXPECT_EQ(sessions.focused(), c.to);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(sessions.session(i)->paused, i != c.to) << i;
    }
    // Taken as a baseline because the cases above have already logged focus changes; the three
    // calls that follow must add none. With three panels, 3 and -1 are the nearest indices outside
    // the range.
    const std::size_t focusLines = log_.count("focused panel ");
    sessions.focus(sessions.focused());
    sessions.focus(3);
    sessions.focus(-1);
    EXPECT_EQ(log_.count("focused panel "), focusLines) << "focusing the focused panel or none logs nothing";
    EXPECT_EQ(sessions.focusedMachine(), nullptr) << "not booted yet";

    // Only the focused preview boots and steps.
    sessions.advance();
    EXPECT_EQ(log_.count("booted panel 0: Alpha"), 1u);
    ASSERT_NE(sessions.focusedMachine(), nullptr);
    // The guest counts its fields in this word, so 1 means that a single advance both booted the
    // preview and ran one step.
    EXPECT_EQ(sessions.focusedMachine()->mem_r32(kPreviewFields), 1u);
    EXPECT_FALSE(sessions.session(1)->booted());
    const std::string summary = sessions.summary();
    EXPECT_EQ(summary.substr(0, 18), "panels: [0]*alpha ") << summary;
    EXPECT_NE(summary.find("steps=1 insns="), std::string::npos) << summary;
    EXPECT_NE(summary.find("[1] beta cold steps=0 insns=0"), std::string::npos) << summary;
}

TEST_F(PickerTest, ALogoIsKeptAfterTwoConsecutiveSightingsAndHiddenWhileThePreviewShowsItsOwn) {
    // One row of three pixels at four bytes each, hence the 12 bytes. Its width of 3 tells it
    // apart from the 2x2 logo that alpha's preview supplies.
    const psx::host::LogoImage saved{3, 1, std::vector<std::uint8_t>(12, 9)};
    // Saved before the sessions exist, so a logo on panel 2 can come from storage alone, as gamma
    // is never booted in this test.
    ASSERT_TRUE(psx::host::SavedLogo(catalog.identities[2]).save(saved));
    // One answer for each time the preview is asked about its logo: seen, missed, seen, seen.
    catalog.preview(0).logoScript = std::vector<bool>{true, false, true, true};
    const PickerContent panels = content();
    PanelSessions sessions(catalog, panels, services);
    ASSERT_NE(sessions.logo(2), nullptr) << "the saved logo, before the preview has booted";
    EXPECT_EQ(sessions.logo(2)->width(), 3);
    EXPECT_EQ(sessions.logo(0), nullptr);
    // A preview that has not booted has no machine to ask: its logo is not read (asking would abort).
    sessions.takeLogo(0, *sessions.session(0));
    EXPECT_EQ(catalog.preview(0).logoCalls, 0u);

    struct Step {
        bool kept;
    };
    // Each advance asks once. The first sighting counts one, the miss sets the count back, the
    // third answer counts one again and the fourth makes two in a row, so the logo appears after
    // question four. Were sightings merely added up, it would appear after question three.
    for (const Step s : {Step{false}, Step{false}, Step{false}, Step{true}}) {
        sessions.advance();
        EXPECT_EQ(sessions.logo(0) != nullptr, s.kept)
            << "after " << catalog.preview(0).logoCalls << " question(s)";
    }
    EXPECT_EQ(log_.count("Alpha: its own logo read from its title screen, 2x2"), 1u);
    const auto kept = psx::host::SavedLogo(catalog.identities[0]).load();
    ASSERT_TRUE(kept.has_value());
    // Two by two pixels at four bytes each make 16 bytes, so the picture was also written to
    // storage and not just held by the panel.
    EXPECT_EQ(kept->rgba, std::vector<std::uint8_t>(16, 0xC0));
    sessions.advance();
    EXPECT_EQ(catalog.preview(0).logoCalls, 4u) << "a kept logo is not read again";

    catalog.preview(0).ownLogo = true;
    EXPECT_EQ(sessions.logo(0), nullptr) << "the preview shows its own";
    // The same flag that hides alpha's logo has no effect here, because gamma's preview has not
    // booted and its saved logo must still fill the panel.
    catalog.preview(2).ownLogo = true;
    EXPECT_NE(sessions.logo(2), nullptr) << "a preview that has not booted shows nothing of its own";
}

TEST_F(PickerTest, ConfirmDiscardsEveryPreviewAndHandsBackAFreshForegroundSession) {
    ASSERT_TRUE(psx::host::SavedLogo(catalog.identities[1]).save({1, 1, {1, 2, 3, 4}}));
    const PickerContent panels = content();
    PanelSessions sessions(catalog, panels, services);
    // Wraps from panel 0 to panel 2, so gamma is the title confirmed. The advance that follows
    // boots its preview and runs one field, which leaves used state that the foreground session
    // must not inherit.
    sessions.step(-1);
    sessions.advance();
    auto chosen = sessions.confirm();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->availability.identity.userDataSlug, "gamma");
    EXPECT_EQ(chosen->role, TitleSession::Role::foreground);
    EXPECT_FALSE(chosen->booted());
    EXPECT_EQ(sessions.summary(), "panels:");
    EXPECT_EQ(sessions.session(0), nullptr);
    EXPECT_NE(sessions.logo(1), nullptr) << "the panel logos remain";
    // With every preview gone, focusing, stepping and advancing reach no session.
    sessions.focus(0);
    sessions.step(1);
    // The focus stays on the confirmed panel: with no session to move to, neither call above
    // changes it.
    EXPECT_EQ(sessions.focused(), 2);
    EXPECT_EQ(sessions.advance(), 0u);
    EXPECT_EQ(sessions.focusedMachine(), nullptr);
    EXPECT_EQ(
        log_.count("confirmed panel 2: Gamma boots fresh into the window (its preview demo is discarded)"),
        1u);
    ASSERT_TRUE(chosen->boot());
    chosen->step();
    // The discarded preview had already counted one field. A session carried over from it would
    // read 2 here.
    EXPECT_EQ(chosen->core().mem_r32(kPreviewFields), 1u) << "fresh: its first field";
    EXPECT_TRUE(chosen->game()->run.selectorHosted);

    // Without panels every operation does nothing.
    const PickerContent none = content({"nothing"});
    PanelSessions empty(catalog, none, services);
    EXPECT_EQ(log_.count("no provisioned title: the selector has no panels"), 1u);
    empty.step(1);
    EXPECT_EQ(empty.advance(), 0u);
    EXPECT_EQ(empty.focusedMachine(), nullptr);
    EXPECT_EQ(empty.confirm(), nullptr);
}

TEST_F(PickerTest, APreviewThatCannotBootStaysEmptyAndOneThatEndsStopsStepping) {
    titles[1].bytes = {1, 2, 3}; // beta's executable is refused at boot
    // Set on alpha while beta is the title that fails, so one set of panels covers both a failed
    // boot and a run that ends.
    catalog.preview(0).endAfterField = true;
    const PickerContent panels = content();
    PanelSessions sessions(catalog, panels, services);

    sessions.focus(1);
    // Nothing was stepped, so advance returns 0. The second call shows that the failure is
    // remembered: the log line is still counted once after it.
    EXPECT_EQ(sessions.advance(), 0u);
    EXPECT_EQ(sessions.advance(), 0u);
    EXPECT_EQ(log_.count("Beta could not be booted: its panel stays empty"), 1u) << "the boot is not tried again";
    EXPECT_EQ(log_.count("Beta refused its executable"), 1u);
    EXPECT_FALSE(sessions.session(1)->booted());
    EXPECT_EQ(sessions.focusedMachine(), nullptr);

    // The other panels are not affected; alpha's guest ends its run at its first field.
    sessions.focus(0);
    sessions.advance();
    EXPECT_EQ(log_.count("booted panel 0: Alpha"), 1u);
    EXPECT_EQ(log_.count("panel 0 (Alpha) ended its run; its panel keeps the picture it last presented"), 1u);
    EXPECT_EQ(sessions.advance(), 0u);
    // The first advance ran the one field in which the guest ended; the second returned 0 and left
    // the step count alone.
    EXPECT_EQ(sessions.session(0)->steps, 1u) << "an ended preview is not stepped again";
    EXPECT_EQ(log_.count("ended its run; its panel keeps"), 1u);
}

TEST_F(PickerTest, MoreThanEightPanelsEndTheProcess) {
    // Nine copies of one available title, one more than the limit, passed straight to
    // PickerContent instead of through the fixture's helper.
    const std::vector<psx::host::TitleAvailability> nine(9, titles[0]);
    const PickerContent panels(nine, {});
    psx::host::PickerRuntime runtime;
    // The statement runs in a child process whose standard error is matched against the pattern,
    // so the log sink has to be cleared there for the message to be seen. The brackets are escaped
    // because the pattern is a regular expression. Constructing the selector is enough to end the
    // process; run() is not reached.
    EXPECT_DEATH(
        {
            tallow::set_sink({}); // the child's lines to its standard error
            PickerSession selector(runtime, catalog, panels, services);
        },
                 "\\[picker:error\\] 9 titles are available and the picker lays out at most 8 panels");
}

TEST_F(PickerTest, ADrawFaultLatchedByTheRenderDeviceEndsTheSelector) {
    // Latched before run() starts, so the selector must notice it before its first composite,
    // which the zero count below confirms.
    device.latchFault(psx::render::FaultCause::Gpu, "test", "a latched fault");
    psx::host::PickerRuntime runtime;
    const PickerContent panels = content();
    PickerSession selector(runtime, catalog, panels, services);
    const PickerSession::Result result = selector.run();
    EXPECT_EQ(result.outcome, PickerSession::Outcome::DrawFault);
    EXPECT_EQ(result.session, nullptr);
    EXPECT_EQ(selector.composites, 0u);
    EXPECT_EQ(selector.selectorGame(), nullptr);
}

TEST_F(PickerTest, EachFrameLogsTheColumnWidthsAndEachPanelOfTheComposite) {
    tallow::enable_channel("layout", true);
    tallow::enable_channel("picker", true);
    // Turns both channels off again however the test body is left, so their extra lines do not
    // spill into later tests.
    struct Quiet {
        ~Quiet() {
            tallow::enable_channel("layout", false);
            tallow::enable_channel("picker", false);
        }
    } quiet;
    // The first number is the limit and the second the amount used. One frame makes each expected
    // line appear exactly once.
    budget = {1, 0};
    psx::host::PickerRuntime runtime;
    const PickerContent panels = content();
    PickerSession selector(runtime, catalog, panels, services);
    EXPECT_EQ(selector.run().outcome, PickerSession::Outcome::Ended);
    // 960x720 without a window: shares 0.6, 0.2, 0.2 and a slant of 96 pixels.
    for (const char* line : {"[layout] panel widths 576 192 192 of 960",
                             "panel 0 picture 0x0 logo no cover 624x720 at 0,0",
                             "panel 1 picture 0x0 logo no cover 288x720 at 528,0",
                             "panel 2 picture 0x0 logo no cover 240x720 at 720,0", "[picker] panels: [0]*alpha "})
        EXPECT_EQ(log_.count(line), 1u) << line;
}

TEST_F(PickerTest, TheSelectorEndsOnItsBudgetOrTheQuitFlag) {
    struct Case {
        const char* name;
        std::uint64_t limit, used;
        bool quit;
        const char* line;
        std::uint64_t steps; // of the first preview
    };
    // The first case starts with its budget used up and so runs no frame. The second steps the
    // focused preview once in each of three frames. The third has a limit of 0, and its expected
    // line names the quit flag, not the budget, as the reason for ending.
    const Case cases[] = {
        {"budget reached before the first frame", 2, 2, false,
         "selector ended after 0 frame(s) with no choice; panels:", 0},
        {"budget of three frames", 3, 0, false,
         "selector ended after 3 frame(s) with no choice; panels: [0]*alpha", 3},
        {"quit flag", 0, 0, true, "selector asked to quit after 0 frame(s)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case keeps the counts apart; lines from an earlier case would
        // otherwise be counted again.
        LogCapture logs;
        budget = {c.limit, c.used};
        quit = c.quit;
        psx::host::PickerRuntime runtime;
        const PickerContent panels = content();
        PickerSession selector(runtime, catalog, panels, services);
        const PickerSession::Result result = selector.run();
        EXPECT_EQ(result.outcome, PickerSession::Outcome::Ended);
        EXPECT_EQ(result.session, nullptr);
        EXPECT_EQ(logs.count(c.line), 1u);
        EXPECT_EQ(selector.panelSessions().session(0)->steps, c.steps);
        EXPECT_EQ(selector.composites, c.steps) << "one composite a frame";
        // The run takes the quit request and clears it, which matters in the third case, where it
        // was set.
        EXPECT_FALSE(quit);
    }
}

TEST_F(PickerTest, RightAndStartInOneFrameConfirmTheRightNeighbour) {
    // FFD7 has bits 3 and 5 clear, which are Start and Right on the pad.
    const ScopedSetting press("ZENTRIX_FORCE_BUTTONS", "FFD7"); // Right and Start, active low
    budget = {10, 0};
    psx::host::PickerRuntime runtime;
    const PickerContent panels = content();
    PickerSession selector(runtime, catalog, panels, services);
    PickerSession::Result result = selector.run();
    ASSERT_EQ(result.outcome, PickerSession::Outcome::Confirmed);
    ASSERT_NE(result.session, nullptr);
    // Focus starts on alpha, so beta shows that the step right is applied before the confirmation
    // within the same frame. The other order would have started alpha.
    EXPECT_EQ(result.session->availability.identity.userDataSlug, "beta");
    EXPECT_EQ(log_.count("beta confirmed at panel 1; it boots fresh into the window"), 1u);
    EXPECT_EQ(budget.used, 0u) << "confirmed in the first frame";
    EXPECT_EQ(selector.selectorGame(), nullptr) << "the selector's Game is gone before the choice boots";
}

TEST_F(PickerTest, WithNoPanelEmptyCompositesAreStillBuiltAndInputDoesNothing) {
    const ScopedSetting press("ZENTRIX_FORCE_BUTTONS", "FFD7");
    budget = {4, 0};
    psx::host::PickerRuntime runtime;
    // Delta has no executable, so asking for it alone leaves no panel.
    const PickerContent panels = content({"delta"});
    PickerSession selector(runtime, catalog, panels, services);
    EXPECT_EQ(runtime.select("right"), "refused: there are no panels to select");
    const PickerSession::Result result = selector.run();
    EXPECT_EQ(result.outcome, PickerSession::Outcome::Ended);
    // All four budgeted frames ran, so the held Start ended nothing.
    EXPECT_EQ(selector.composites, 4u);
}

TEST_F(PickerTest, TheRuntimesVerbsLeaveRequestsTheSelectorTakesAtItsNextFrame) {
    psx::host::PickerRuntime runtime;
    Game game(runtime, config); // a machine for the menu's parser
    // Sends a line through the menu and returns its reply. A refusal still counts as handled, so
    // the expectation checks that the verb is known and not that it succeeded.
    const auto run = [&](const char* line) {
        std::string out;
        EXPECT_TRUE(runtime.debugMenu()->run(game.core, psx::debug::CommandArgs(line), out)) << line;
        return out;
    };
    EXPECT_EQ(run("picker"), "refused: the selector is not up");
    EXPECT_EQ(runtime.pick("alpha"), "refused: the selector is not up");

    // "beta" is startable but left out of the panels.
    const PickerContent panels = content({"alpha", "gamma"});
    budget = {1, 0};
    {
        PickerSession selector(runtime, catalog, panels, services);
        EXPECT_EQ(run("picker"),
                  "alpha TEST_201.01 available\nbeta TEST_202.01 available\n"
                  "gamma TEST_203.01 available\n"
                  "delta TEST_204.01 disabled (no executable at scratch/bin/delta/TEST_204.01)");
        struct Reply {
            const char* line;
            const char* reply;
        };
        for (const Reply r :
             {Reply{"pick beta", "refused: title 'beta' is not one of alpha|gamma"},
              Reply{"select nothing", "refused: panel 'nothing' is not one of left|right|alpha|gamma"},
              Reply{"select right", "ok: step right"}, Reply{"select right", "ok: step right"},
              Reply{"select left", "ok: step left"}}) {
            SCOPED_TRACE(r.line);
            const std::string reply = run(r.line);
            // Compares just the beginning, so a reply may carry more text after the expected
            // words.
            EXPECT_EQ(reply.substr(0, std::string(r.reply).size()), r.reply) << reply;
        }
        // Steps add up until a frame takes them: right, right and left leave 1 + 1 - 1 = 1.
        EXPECT_EQ(runtime.pendingSteps, 1);
        EXPECT_FALSE(runtime.focusRequest.has_value());
        // Called directly, past the menu's check of the name that refused the same word above. The
        // unknown name becomes panel -1, which the run must then ignore.
        EXPECT_EQ(runtime.select("nothing"), "ok: panel -1 (nothing)");
        EXPECT_EQ(runtime.pick("delta"),
                  "refused: delta cannot be started: no executable at scratch/bin/delta/TEST_204.01");
        EXPECT_EQ(runtime.pick("zeta"), "refused: unknown title 'zeta'");
        // Accepted because beta can be started, although it has no panel. The run below takes the
        // request and ends on its budget without confirming anything.
        EXPECT_EQ(runtime.pick("beta"), "ok: starting beta");
        const PickerSession::Result result = selector.run();
        EXPECT_EQ(result.outcome, PickerSession::Outcome::Ended) << "a pick without a panel changes nothing";
        EXPECT_EQ(selector.panelSessions().focused(), 1) << "one step right; panel -1 ignored";
        EXPECT_EQ(log_.count("pick refused"), 0u);
        EXPECT_FALSE(runtime.pendingPick.has_value());
    }
    {
        budget = {1, 0};
        PickerSession selector(runtime, catalog, panels, services);
        EXPECT_EQ(runtime.pendingSteps, 0) << "a new selector clears the requests";
        // Written straight into the field because pick() would refuse the name, which makes the
        // selector's own check at its frame do the refusing. It has to follow the construction,
        // which clears waiting requests.
        runtime.pendingPick = "zeta";
        EXPECT_EQ(selector.run().outcome, PickerSession::Outcome::Ended);
        EXPECT_EQ(log_.count("pick refused: unknown title 'zeta'"), 1u);
    }
    {
        budget = {5, 0};
        PickerSession selector(runtime, catalog, panels, services);
        EXPECT_EQ(run("pick gamma"), "ok: starting gamma");
        PickerSession::Result result = selector.run();
        ASSERT_EQ(result.outcome, PickerSession::Outcome::Confirmed);
        EXPECT_EQ(result.session->availability.identity.userDataSlug, "gamma");
        // The panel number counts the panels shown: with beta left out, gamma is panel 1, though
        // it is third in the catalog.
        EXPECT_EQ(log_.count("gamma confirmed at panel 1"), 1u);
    }
}

} // namespace
} // namespace zentrix::test
