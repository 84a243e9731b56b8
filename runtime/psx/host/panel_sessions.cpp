/*
 * Keeps one TitleSession per selector panel in vectors that share the panel index, and runs only
 * the one at focused_. Each advance() boots that session if this was not yet tried, steps it and
 * hands it to takeLogo(); focus() moves the running and audible state to another session, and
 * picture() and logo() read what the steps left behind. confirm() ends the cycle by emptying
 * sessions_, after which session() gives null and the calls that go through it fall back to null,
 * 0 or an empty picture.
 */
#include "psx/host/panel_sessions.h"

#include "cpu/recomp_executor.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

namespace psx::host {

PanelSessions::PanelSessions(const TitleCatalog& catalog_, const PickerContent& content_,
                             SessionServices& services_)
    : catalog(catalog_), content(content_), services(services_) {
    const std::size_t n = content.panels.size();
    sessions_.resize(n);
    bootTried_.assign(n, false);
    logos_.resize(n);
    logoKept_.assign(n, false);
    logoSeen_.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const TitleAvailability& title = content.panelTitle(static_cast<int>(i));
        // A logo loaded here leaves logoKept_ false, so one read later from the running title
        // still replaces both it and the saved copy.
        if (auto saved = SavedLogo(title.identity).load())
            logos_[i] = std::make_unique<PanelLogo>(std::move(*saved));
        sessions_[i] =
            std::make_unique<TitleSession>(catalog, title, TitleSession::Role::panel, true, services);
        // Every session starts paused and only panel 0 is resumed below, which matches focused_
        // starting at 0.
        sessions_[i]->pause();
    }
    if (n == 0) {
        tallow::warn("picker", "no provisioned title: the selector has no panels");
        return;
    }
    sessions_[0]->resume();
    sessions_[0]->setAudible(true);
    tallow::info("picker", "{} title panel(s) over the probed catalog", n);
}

PanelSessions::~PanelSessions() {
    // The last panel first, as confirm() does.
    while (!sessions_.empty())
        sessions_.pop_back();
}

TitleSession* PanelSessions::session(int i) {
    if (i < 0 || i >= static_cast<int>(sessions_.size())) return nullptr;
    return sessions_[static_cast<std::size_t>(i)].get();
}

const TitleSession* PanelSessions::session(int i) const {
    if (i < 0 || i >= static_cast<int>(sessions_.size())) return nullptr;
    return sessions_[static_cast<std::size_t>(i)].get();
}

bool PanelSessions::panelReady(int i) const {
    const TitleSession* s = session(i);
    return s != nullptr && s->panelReady;
}

PresentedPicture PanelSessions::picture(int i) const {
    if (!panelReady(i)) return {};
    return session(i)->presentedPicture();
}

const PanelLogo* PanelSessions::logo(int i) const {
    if (i < 0 || i >= static_cast<int>(logos_.size())) return nullptr;
    const PanelLogo* held = logos_[static_cast<std::size_t>(i)].get();
    if (held == nullptr) return nullptr;
    const TitleSession* s = session(i);
    // The game is asked only once the session has booted; until then, and after confirm(), the
    // held logo is returned as it is.
    if (s != nullptr && s->booted()) {
        // Not drawn twice: the preview's own picture already shows it.
        TitleSession& running = const_cast<TitleSession&>(*s);
        if (running.game()->runtime.showsOwnLogo(running.core())) return nullptr;
    }
    return held;
}

// Accepts a logo only when two successive calls find one. If step 1 finds one, step 2 none, and
// steps 3 and 4 both do, the image from step 4 is taken, because step 2 cleared the mark. The two
// images are not compared. Once logoKept_ is set, the panel's title is not asked again.
void PanelSessions::takeLogo(int i, TitleSession& s) {
    const std::size_t at = static_cast<std::size_t>(i);
    if (i < 0 || at >= logos_.size() || logoKept_[at] || !s.booted()) return;
    std::optional<LogoImage> image = s.game()->runtime.panelLogo(s.core());
    if (!image) {
        logoSeen_[at] = false;
        return;
    }
    if (!logoSeen_[at]) {
        logoSeen_[at] = true;
        return;
    }
    const TitleIdentity& title = s.availability.identity;
    tallow::info("picker", "{}: its own logo read from its title screen, {}x{}", title.name, image->width,
                 image->height);
    logoKept_[at] = true;
    // Saving has to come before the next line, which moves the pixels out of the image.
    SavedLogo(title).save(*image);
    logos_[at] = std::make_unique<PanelLogo>(std::move(*image));
}

void PanelSessions::focus(int i) {
    // count() comes from the content and stays the same after confirm(), so the separate empty
    // test is what keeps the index below inside sessions_.
    if (i < 0 || i >= count() || i == focused_ || sessions_.empty()) return;
    if (TitleSession* old = session(focused_)) {
        old->pause();
        old->setAudible(false);
    }
    focused_ = i;
    TitleSession& now = *sessions_[static_cast<std::size_t>(i)];
    now.setAudible(true);
    now.resume();
    tallow::info("picker", "focused panel {}: {}", i, now.availability.identity.name);
}

void PanelSessions::step(int delta) {
    const int n = count();
    if (n <= 0) return;
    // The remainder of a negative number is negative in C++, hence the second addition: with 3
    // panels, focus 0 and delta -1, -1 % 3 is -1, plus 3 is 2, and panel 2 gets the focus. The sum
    // is made in 64 bits so that a large delta cannot overflow.
    const long long target = ((static_cast<long long>(focused_) + delta) % n + n) % n;
    focus(static_cast<int>(target));
}

Core* PanelSessions::focusedMachine() {
    TitleSession* s = session(focused_);
    if (s == nullptr || !s->booted()) return nullptr;
    return &s->core();
}

std::uint64_t PanelSessions::advance() {
    TitleSession* s = session(focused_);
    if (s == nullptr) return 0;
    const std::size_t at = static_cast<std::size_t>(focused_);
    const TitleIdentity& title = s->availability.identity;
    if (!bootTried_[at]) {
        // Marked before the attempt, so a boot that fails is not repeated on every selector frame.
        bootTried_[at] = true;
        if (!s->boot()) {
            tallow::error("picker", "{} could not be booted: its panel stays empty", title.name);
            return 0;
        }
        tallow::info("picker", "booted panel {}: {}", focused_, title.name);
    }
    if (!s->booted() || s->endCode != TitleSession::EndCode::running || s->returnRequested()) return 0;
    s->game()->mods.reload();
    s->step();
    takeLogo(focused_, *s);
    if (s->endCode != TitleSession::EndCode::running)
        tallow::info("picker", "panel {} ({}) ended its run; its panel keeps the picture it last presented",
                     focused_, title.name);
    return s->pacedFieldsLastStep;
}

std::unique_ptr<TitleSession> PanelSessions::confirm() {
    if (sessions_.empty()) return nullptr;
    const int panel = focused_;
    // This refers to the content's title, not to the copy of it reached through a session, so it
    // stays valid while the sessions are destroyed.
    const TitleAvailability& title = content.panelTitle(panel);
    // All previews are gone before the foreground session is created, so the two never exist side
    // by side.
    while (!sessions_.empty())
        sessions_.pop_back();
    bootTried_.assign(bootTried_.size(), false);
    auto chosen =
        std::make_unique<TitleSession>(catalog, title, TitleSession::Role::foreground, true, services);
    chosen->presentToWindow();
    chosen->setPlayerInput(true);
    chosen->setAudible(true);
    tallow::info("picker",
                 "confirmed panel {}: {} boots fresh into the window (its preview demo is discarded)", panel,
                 title.identity.name);
    return chosen;
}

std::uint64_t PanelSessions::executedInstructions(int i) const {
    const TitleSession* s = session(i);
    if (s == nullptr || !s->booted()) return 0;
    const auto& counters = const_cast<TitleSession&>(*s).core().recompExecutor().counters();
    return counters.executedInstructions + counters.fallbackInstructions;
}

std::string PanelSessions::summary() const {
    std::string text = "panels:";
    for (int i = 0; i < static_cast<int>(sessions_.size()); ++i) {
        const TitleSession& s = *sessions_[static_cast<std::size_t>(i)];
        // A picture outranks the boot state: a booted session reads as "booting" until it is
        // ready.
        const char* state = panelReady(i) ? "picture" : s.booted() ? "booting" : "cold";
        tallow::format_to(text, " [{}]{}{} {} steps={} insns={}", i, i == focused_ ? "*" : " ",
                          s.availability.identity.userDataSlug, state, s.steps, executedInstructions(i));
    }
    return text;
}

void PanelSessions::report() const {
    tallow::debug("picker", "{}", summary());
}

} // namespace psx::host
