/*
 * Runs the title selector one frame at a time: pad edges and queued console requests become a
 * selection, the previews advance, and their pictures are composed into one window image. run()
 * makes the Game and the layout, and runFrames() loops until a choice, a quit, a spent budget or a
 * draw fault. The focused preview can build the picture itself through the pane host callbacks;
 * builtThisFrame tells the loop whether it still has to. Those callbacks reach the layout and the
 * Game, so run() detaches them before either is destroyed.
 */
#include "psx/host/picker_session.h"

#include "psx/game/game.h"
#include "psx/frame/field_turn.h"
#include "psx/input/host_input.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::host {
namespace {

// One bit each of the pad word that serviceInput() tests. Several can be set in one frame: Left
// together with Right adds up to no step.
constexpr std::uint16_t kStart = 0x0008;
constexpr std::uint16_t kRight = 0x0020;
constexpr std::uint16_t kLeft = 0x0080;
constexpr std::uint16_t kCross = 0x4000;

} // namespace

PickerSession::PickerSession(PickerRuntime& runtime_, const TitleCatalog& catalog_,
                             const PickerContent& content_, SessionServices& services_)
    : runtime(runtime_), catalog(catalog_), content(content_), services(services_) {
    if (content.panelCount() > kMaxPickerPanels) {
        tallow::error("picker", "{} titles are available and the picker lays out at most {} panels",
                      content.panelCount(), kMaxPickerPanels);
        std::abort();
    }
    // Made here rather than in the initialiser list, so that the panel limit is checked before any
    // preview exists.
    sessions = std::make_unique<PanelSessions>(catalog, content, services);
    runtime.bind(content);
}

// sources holds what the sessions returned as pictures and logos, so it is emptied before they go.
// After a completed run() game is already null.
PickerSession::~PickerSession() {
    sources.clear();
    sessions.reset();
    panes = PickerPanes{};
    game.reset();
}

PickerSession::Result PickerSession::run() {
    game = std::make_unique<Game>(runtime, services.config);
    Game& g = *game;
    g.productName = catalog.productName();
    if (services.device != nullptr) g.attachRenderDevice(*services.device);
    g.pad.hostInput = services.input;
    if (services.input != nullptr) services.input->attachOverlay(&g.overlay);
    g.pad.init();
    // Live input only: the selector's own pad opens no recording sink and replays nothing.
    g.pad.hostOnlyScreen = true;
    // Verbs that read a machine reach the focused preview, none until it has booted.
    g.dbgServer.start();
    g.dbgServer.redirectToFocused = true;
    g.dbgServer.focusedMachine = sessions->focusedMachine();

    PickerLayout layout(content.panelCount(),
                        {g.mods.pickerSelectedShare, g.mods.pickerSlant, g.mods.pickerWidthResponse});
    if (services.device != nullptr && services.device->up() && g.renderState) g.renderState->bringUp();

    Result result = runFrames(layout);
    // The previews' pane hosts point at this run's layout and Game.
    for (int i = 0; i < sessions->count(); ++i)
        if (TitleSession* s = sessions->session(i)) s->setPaneHost({});
    // With no panel recorded, the first frame of another run() attaches the callbacks again even
    // if the focus has not moved.
    paneHostPanel = -1;
    sources.clear();
    game.reset();
    return result;
}

PickerSession::Result PickerSession::runFrames(PickerLayout& layout) {
    Game& g = *game;
    std::uint64_t frames = 0;
    const auto budgetReached = [&] {
        if (!services.budget.reached()) return false;
        tallow::info("picker", "selector ended after {} frame(s) with no choice; {}", frames,
                     sessions->summary());
        return true;
    };
    // Checked once before the loop, so a budget that is already spent gives no frame at all.
    if (budgetReached()) return {Outcome::Ended, nullptr};
    for (;;) {
        // Tested ahead of the quit requests: when both are present in one frame, the run ends as a
        // draw fault.
        if (services.device != nullptr && services.device->latched()) return {Outcome::DrawFault, nullptr};
        // exchange() consumes the request, so one quit ends one run and is not seen again by a
        // later one.
        if (services.quitRequested.exchange(false) || g.dbgServer.quitRequested.exchange(false)) {
            tallow::info("picker", "selector asked to quit after {} frame(s)", frames);
            return {Outcome::Ended, nullptr};
        }
        // Every frame is progress for the watchdog, whether or not a preview presented; a debug pause
        // holds the selector here.
        const psx::frame::FieldTurn turn;
        turn.beginField(g.core);
        g.pad.serviceFrame();
        // Cleared before the previews advance, so that a picture built from inside advance()
        // counts for this frame.
        builtThisFrame = false;
        if (services.device != nullptr) {
            const psx::present::PixelSize sink = services.device->sinkSize();
            // Taken every frame, ahead of input and the pane sizes below, so a resized window
            // reaches both in the same frame.
            layout.setSurface(sink.width, sink.height);
        }
        const int n = serviceInput(layout);
        for (int i = 0; i < sessions->count(); ++i)
            if (TitleSession* s = sessions->session(i)) s->presentToPane(layout.imageSize(i));
        if (sessions->count() > 0 && n >= 0) {
            // confirm() takes no panel number: n is either the focused panel or one that
            // serviceInput() has just focused. A null answer lets the loop go on.
            if (std::unique_ptr<TitleSession> chosen = sessions->confirm()) {
                tallow::info("picker", "{} confirmed at panel {}; it boots fresh into the window",
                             content.panelTitle(n).identity.userDataSlug, n);
                return {Outcome::Confirmed, std::move(chosen)};
            }
        }
        const std::uint64_t moved = sessions->advance();
        layout.advance();
        // The log line has three fixed slots; with two panels the third prints 0 instead of
        // reading past the layout's count.
        const auto width = [&](int i) { return i < layout.count ? layout.panel(i).column.width : 0; };
        tallow::debug("layout", "panel widths {} {} {} of {}", width(0), width(1), width(2),
                      layout.surfaceWidth);
        sessions->report();
        if (!builtThisFrame) {
            build(layout);
            // The loop waits by itself only when advance() returned 0; otherwise it adds no pacing
            // of its own.
            if (moved == 0) g.pacer.hostScreenPace(g.core);
            g.presenter.show();
        }
        // The count lives in the shared services, so frames used here stay used when another
        // selector starts.
        ++services.budget.used;
        g.dbgServer.focusedMachine = sessions->focusedMachine();
        turn.endField(g.core, static_cast<unsigned>(frames));
        ++frames;
        if (budgetReached()) return {Outcome::Ended, nullptr};
    }
}

// Applies requests in a fixed order, later ones winning: steps, then an absolute focus, then a
// pick. Console steps and pad edges are summed first, so pendingSteps of 2 with Left pressed moves
// by 1. Steps and focus requests stay queued while there are no panels.
int PickerSession::serviceInput(PickerLayout& layout) {
    const int before = sessions->focused();
    const std::uint16_t pressed = game ? game->pad.pressedEdges : 0;
    if (sessions->count() > 0) {
        int steps = runtime.pendingSteps;
        runtime.pendingSteps = 0;
        if ((pressed & kRight) != 0) steps += 1;
        if ((pressed & kLeft) != 0) steps -= 1;
        if (steps != 0) sessions->step(steps);
        if (runtime.focusRequest) {
            const int request = *runtime.focusRequest;
            runtime.focusRequest.reset();
            sessions->focus(request);
        }
    }
    int n = -1;
    if ((pressed & (kStart | kCross)) != 0 && sessions->count() > 0) n = sessions->focused();
    if (runtime.pendingPick) {
        const std::string slug = std::move(*runtime.pendingPick);
        // Moving the string out leaves the optional engaged; without the reset the pick would be
        // taken again next frame.
        runtime.pendingPick.reset();
        std::string reason;
        if (content.findAvailable(slug, reason) != nullptr) {
            const int p = content.panelOf(slug);
            if (p >= 0) {
                n = p;
                sessions->focus(p);
            }
        } else {
            tallow::warn("picker", "pick refused: {}", reason);
        }
    }
    // Compared after all sources have acted, so moves that cancel out within a frame leave the
    // layout's selection alone.
    if (sessions->focused() != before) layout.setSelection(sessions->focused());
    // Kept apart from the test above because paneHostPanel starts at -1: the first frame must
    // attach the host although the focus has not changed.
    if (sessions->focused() != paneHostPanel) {
        paneHostPanel = sessions->focused();
        attachPaneHost(layout);
    }
    return n;
}

void PickerSession::attachPaneHost(const PickerLayout& layout) {
    for (int i = 0; i < sessions->count(); ++i) {
        TitleSession* s = sessions->session(i);
        if (s == nullptr) continue;
        if (i == paneHostPanel) {
            // Captures the layout by reference, so this callback must not outlive the run() that
            // owns it.
            s->setPaneHost({[this, &layout](bool) { build(layout); },
                            [this] {
                                if (game) game->presenter.show();
                            }});
        } else {
            // An empty host takes the callbacks away from a panel that has lost the focus, leaving
            // one preview able to drive the window.
            s->setPaneHost({});
        }
    }
}

void PickerSession::build(const PickerLayout& layout) {
    sources.clear();
    // Pushed in panel order, so an index into sources is also the panel's index in the layout.
    for (int i = 0; i < sessions->count(); ++i)
        sources.push_back({sessions->picture(i), sessions->logo(i)});
    if (game) {
        std::span<const psx::render::Pane> list;
        if (services.device != nullptr)
            list = panes.build(layout, sources, sessions->focused(), *services.device);
        // The selector's present image: a pending show first, then the menu's frame, then the panes.
        psx::present::DisplayPresenter& presenter = game->presenter;
        // Without a device the list is empty, but the presenter still builds, so the frame goes
        // through the same steps.
        presenter.buildPanes(list);
        ++presenter.builds;
    }
    ++composites;
    builtThisFrame = true;
}

} // namespace psx::host
