/*
 * Turns the title's table of debug verbs and its warp tree into menu rows, and turns row presses
 * back into command lines. debugMarkup writes rows whose references bind later parses into
 * bindings; a binding reads its text from, and steps, the picks held in selections_ and warp_.
 * Running a row composes those picks into a line that goes through send. Values are clamped or
 * checked against the title's current ranges at each use, because names, counts and warp places
 * are asked of the running game and can change after a pick was made.
 */
#include "ui/title_debug_rows.h"

#include "psx/config/number_text.h"
#include "psx/debug/command_args.h"
#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/host/title_catalog.h"
#include "psx/platform/watchdog.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "ui/asset_set.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace psx::ui {

namespace {

constexpr const char* kTitleDebugRowsChannel = "rmlui";
constexpr std::string_view kPrefix = "debug:";
constexpr std::string_view kWarp = "debug:warp";

using psx::game::DebugParam;

// One or more ASCII digits and nothing else, within 64 bits.
std::optional<std::uint64_t> index(std::string_view text) {
    return psx::config::parseUnsigned64(text, 10);
}

// Label and value go through rmlTextMarkup, but attribute and reference are written as they are,
// so callers must pass only fixed words and numbers there.
std::string selectButton(std::string_view attribute, std::string_view reference, std::string_view label,
                         std::string_view value) {
    return tallow::format("<select-button {}=\"{}\"><key>{}</key><value>{}</value></select-button>", attribute,
                          reference, rmlTextMarkup(label), rmlTextMarkup(value));
}

std::string paragraph(std::string_view text, bool hint) {
    return tallow::format("<p{}>{}</p>", hint ? " class=\"hint\"" : "", rmlTextMarkup(text));
}

// `position`, taken modulo `n`, moved `direction` places round a ring of `n` positions (1 to the largest
// int64). The direction is reduced first, so that neither it nor the sum can overflow.
std::uint64_t stepRound(std::uint64_t position, int direction, std::uint64_t n) {
    // Stepping -1 from position 0 in a ring of 4: the remainder is -1, raised to 3, and (0 + 3) %
    // 4 gives 3, the last position.
    std::int64_t move = static_cast<std::int64_t>(direction) % static_cast<std::int64_t>(n);
    if (move < 0) move += static_cast<std::int64_t>(n);
    return (position % n + static_cast<std::uint64_t>(move)) % n;
}

} // namespace

// Every pick starts set, optional parameters included: at the first name for named and word
// parameters, at the minimum for the rest. The sizes of warp_ and selections_ are taken from the
// menu here and stay fixed afterwards.
TitleDebugRows::TitleDebugRows(Game* game, std::function<void(const std::string&)> status)
    : game_(game), status_(std::move(status)) {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr) return;
    warp_.assign(debugMenu->warpCatalogue.levels.size(), 0);
    selections_.resize(debugMenu->verbs.size());
    for (std::size_t v = 0; v < debugMenu->verbs.size(); ++v) {
        const std::vector<DebugParam>& params = debugMenu->verbs[v].parameters;
        // A verb keeps at most four picks. A parameter past the fourth gets none: its row shows
        // "-", steps do nothing, and the command line stops before it.
        for (std::size_t p = 0; p < params.size() && p < selections_[v].size(); ++p) {
            const bool byName = params[p].kind == DebugParam::namedKind || params[p].kind == DebugParam::wordKind;
            selections_[v][p] = {byName ? 0 : params[p].minimum, true};
        }
    }
}

psx::game::TitleDebugMenu* TitleDebugRows::menu() const {
    return game_ != nullptr ? game_->runtime.debugMenu() : nullptr;
}

std::string TitleDebugRows::readoutId(std::size_t index) {
    return tallow::format("debug_readout_{}", index);
}

// The inclusive range of a pick. Bad indices give the default {0, -1}, which counts as empty. For
// named and word parameters the range is that of the name indices, so three names give 0 to 2, and
// no names, or no count function, give an empty range.
TitleDebugRows::Range TitleDebugRows::range(std::size_t verb, std::size_t param) const {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr || verb >= debugMenu->verbs.size() ||
        param >= debugMenu->verbs[verb].parameters.size())
        return {};
    const DebugParam& p = debugMenu->verbs[verb].parameters[param];
    if (p.kind == DebugParam::namedKind || p.kind == DebugParam::wordKind) {
        const int count = p.names.count ? p.names.count(game_->core) : 0;
        return {0, std::int64_t{count} - 1};
    }
    return {p.minimum, p.maximum};
}

// Checks no index: callers must first have got a non-empty range for the same verb and parameter,
// which also proves that there is a menu.
std::string TitleDebugRows::paramName(std::size_t verb, std::size_t param, std::int64_t value) const {
    const DebugParam& p = menu()->verbs[verb].parameters[param];
    return p.names.name ? p.names.name(game_->core, static_cast<int>(value)) : std::string();
}

std::string TitleDebugRows::valueText(std::size_t verb, std::size_t param) const {
    const Range r = range(verb, param);
    if (r.empty() || verb >= selections_.size() || param >= selections_[verb].size() ||
        !selections_[verb][param].set)
        return "-";
    // The range may have shrunk since the pick was made, so the clamped value is shown while the
    // stored one is left alone.
    const std::int64_t x = std::clamp(selections_[verb][param].value, r.lo, r.hi);
    switch (menu()->verbs[verb].parameters[param].kind) {
    case DebugParam::integerKind: return tallow::format("{}", x);
    case DebugParam::hexKind: return tallow::format("0x{:X}", x);
    case DebugParam::namedKind: {
        const std::string name = paramName(verb, param, x);
        return name.empty() ? tallow::format("{}", x) : tallow::format("{} - {}", x, name);
    }
    case DebugParam::wordKind: return paramName(verb, param, x);
    default: return "-";
    }
}

// Moves a pick round a ring with wrap-around. An optional parameter with range 5 to 7 has four
// positions: absent, 5, 6 and 7. Stepping up from 7 (position 3) reaches position 0, so the pick
// becomes unset with value 4; one more step gives 5 again. A required parameter has no absent
// position and goes from 7 straight to 5.
void TitleDebugRows::step(std::size_t verb, std::size_t param, int direction) {
    const Range r = range(verb, param);
    if (r.empty() || verb >= selections_.size() || param >= selections_[verb].size()) return;
    const bool optional = menu()->verbs[verb].parameters[param].optional;
    Selection& s = selections_[verb][param];
    // Positions are counted in unsigned 64 bits: 0 is "absent" for an optional parameter, then one per value.
    const std::uint64_t o = optional ? 1 : 0;
    // The subtraction is unsigned because hi - lo can exceed the signed range: the full 64-bit
    // range gives 2^64 - 1, and the addition below then overflows and is caught. The upper bound
    // on n is what stepRound needs for its signed remainder.
    const std::uint64_t span = static_cast<std::uint64_t>(r.hi) - static_cast<std::uint64_t>(r.lo);
    std::uint64_t n = 0;
    const bool fits = !__builtin_add_overflow(span, 1 + o, &n) &&
                      n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!fits) {
        // Too many positions to count: the position stays.
        if (s.set) s.value = std::clamp(s.value, r.lo, r.hi);
        else s = {static_cast<std::int64_t>(static_cast<std::uint64_t>(r.lo) - o), !optional};
        return;
    }
    const std::uint64_t current =
        s.set ? o + (static_cast<std::uint64_t>(std::clamp(s.value, r.lo, r.hi)) - static_cast<std::uint64_t>(r.lo))
              : 0;
    const std::uint64_t next = stepRound(current, direction, n);
    s.set = next > 0 || !optional;
    // Absent, the value is one below the minimum; unsigned, so that the least 64-bit minimum wraps.
    s.value = static_cast<std::int64_t>(static_cast<std::uint64_t>(r.lo) + next - o);
}

// Arguments are positional, so composing stops at the first one that is unset, free text or
// without a range. With picks 3, absent, 7 the line is the verb's name followed by 3 alone, since
// a later value would otherwise slide into the absent one's place.
std::string TitleDebugRows::line(std::size_t verb) const {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr || verb >= debugMenu->verbs.size()) return {};
    const psx::game::DebugVerb& v = debugMenu->verbs[verb];
    std::string out(v.name);
    for (std::size_t p = 0; p < v.parameters.size() && p < selections_[verb].size(); ++p) {
        const Range r = range(verb, p);
        const Selection& s = selections_[verb][p];
        if (v.parameters[p].kind == DebugParam::textKind || !s.set || r.empty()) break;
        const std::int64_t x = std::clamp(s.value, r.lo, r.hi);
        // A word parameter is sent as its name, while a named one falls to the default and is sent
        // as its index, although its row shows both.
        switch (v.parameters[p].kind) {
        case DebugParam::hexKind: out += tallow::format(" 0x{:X}", x); break;
        case DebugParam::wordKind: out += " " + paramName(verb, p, x); break;
        default: out += tallow::format(" {}", x); break;
        }
    }
    return out;
}

bool TitleDebugRows::available(std::size_t verb) const {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr || verb >= debugMenu->verbs.size()) return false;
    const psx::game::DebugVerb& v = debugMenu->verbs[verb];
    // The verb's availability function answers with a reason for refusing; an empty string, or no
    // function at all, means that it can run.
    return !v.availability || v.availability(game_->core).empty();
}

std::span<const psx::game::WarpPlace> TitleDebugRows::warpChoices(std::size_t level) const {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr || level >= warp_.size()) return {};
    std::span<const psx::game::WarpPlace> choices = debugMenu->warpPlaces(game_->core);
    // Walks down from the top of the tree. For picks {1, 0}, level 1 offers the children of top
    // place 1. The result views the title's own places and is fetched anew on each call rather
    // than kept.
    for (std::size_t i = 0; i < level; ++i) {
        if (warp_[i] >= choices.size()) return {};
        choices = choices[warp_[i]].children;
    }
    return choices;
}

std::string TitleDebugRows::warpText(std::size_t level) const {
    const std::span<const psx::game::WarpPlace> choices = warpChoices(level);
    if (level >= warp_.size() || warp_[level] >= choices.size()) return "-";
    return choices[warp_[level]].name;
}

void TitleDebugRows::warpStep(std::size_t level, int direction) {
    const std::span<const psx::game::WarpPlace> choices = warpChoices(level);
    if (choices.empty()) return;
    // A pick past the places (the tree shrank under it) moves on from where it stands.
    warp_[level] = stepRound(warp_[level], direction, choices.size());
    // Deeper picks index the children of the place just left, so they restart at 0.
    std::fill(warp_.begin() + static_cast<std::ptrdiff_t>(level) + 1, warp_.end(), 0);
}

bool TitleDebugRows::warpAvailable() const {
    // A warp needs a place at the deepest level, so a branch of the tree that ends early makes it
    // unavailable. Only after that is the title's own refusal asked.
    if (warp_.empty() || warpChoices(warp_.size() - 1).empty()) return false;
    const std::function<std::string(Core&)>& refusal = menu()->warpCatalogue.refusal;
    return !refusal || refusal(game_->core).empty();
}

// The picks are sent as indices joined by slashes, so 1, 0 and 2 make "warp 1/0/2".
void TitleDebugRows::warpGo() {
    std::string text = "warp ";
    for (std::size_t i = 0; i < warp_.size(); ++i)
        text += tallow::format("{}{}", i == 0 ? "" : "/", warp_[i]);
    send(text);
}

void TitleDebugRows::send(const std::string& text) {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr) return;
    // Held until the function returns, so the watchdog is suspended for the verb itself and for
    // the status callback.
    const psx::platform::WatchdogSuspension suspension;
    const psx::debug::CommandArgs args(text);
    std::string reply;
    if (!debugMenu->run(game_->core, args, reply)) reply = "not a debug verb: " + text;
    tallow::info(kTitleDebugRowsChannel, "debug menu '{}': {}", text, reply);
    if (status_) status_(reply);
}

// Parses what debugMarkup writes: "debug:warp" is the Go row, "debug:warp:1" the second warp
// level, "debug:3" runs verb 3 and "debug:3:1" adjusts its second parameter. Indices must be pure
// digits and in range, or nothing is bound. The warp prefix is tested first, since it also starts
// with "debug:". Bindings refer back to this object and must not outlive it.
std::unique_ptr<RowBinding> TitleDebugRows::bind(std::string_view spec) {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu != nullptr && spec.starts_with(kWarp)) {
        if (spec == kWarp) return std::make_unique<WarpGoBinding>(*this);
        const std::string_view tail = spec.substr(kWarp.size());
        if (tail.starts_with(':'))
            if (const std::optional<std::uint64_t> level = index(tail.substr(1)); level && *level < warp_.size())
                return std::make_unique<WarpLevelBinding>(*this, static_cast<std::size_t>(*level));
        return {};
    }
    if (debugMenu == nullptr || !spec.starts_with(kPrefix)) return {};
    const std::string_view rest = spec.substr(kPrefix.size());
    const std::size_t colon = rest.find(':');
    const std::optional<std::uint64_t> verb = index(rest.substr(0, colon));
    if (!verb || *verb >= debugMenu->verbs.size()) return {};
    const auto v = static_cast<std::size_t>(*verb);
    if (colon == std::string_view::npos) return std::make_unique<DebugRunBinding>(*this, v);
    const std::optional<std::uint64_t> param = index(rest.substr(colon + 1));
    if (!param || *param >= debugMenu->verbs[v].parameters.size()) return {};
    return std::make_unique<DebugParamBinding>(*this, v, static_cast<std::size_t>(*param));
}

std::string TitleDebugRows::debugMarkup() const {
    const psx::game::TitleDebugMenu* debugMenu = menu();
    if (debugMenu == nullptr) return {};
    std::string out;
    bool headed = false;
    const auto heading = [&](std::string_view title) {
        out += tallow::format("<div class=\"section-heading{}\">{}</div>", headed ? " spaced" : "",
                              rmlTextMarkup(title));
        headed = true;
    };
    if (!warp_.empty()) {
        heading("Warp");
        for (std::size_t i = 0; i < warp_.size(); ++i)
            out += selectButton("adjust", tallow::format("debug:warp:{}", i), debugMenu->warpCatalogue.levels[i],
                                warpText(i));
        out += selectButton("action", kWarp, "Go", "");
    }
    for (const psx::game::TitleDebugMenu::Section& section : debugMenu->sections) {
        std::string body;
        for (const std::uint64_t q : section.readouts)
            body += tallow::format("<div class=\"readout\" id=\"{}\"></div>", readoutId(q));
        for (const std::uint64_t v : section.verbs) {
            if (v >= debugMenu->verbs.size() || !debugMenu->verbs[v].menuRow) continue;
            const psx::game::DebugVerb& verb = debugMenu->verbs[v];
            for (std::size_t j = 0; j < verb.parameters.size(); ++j)
                body += selectButton("adjust", tallow::format("debug:{}:{}", v, j), verb.parameters[j].name,
                                     valueText(v, j));
            body += selectButton("action", tallow::format("debug:{}", v), verb.help, "");
        }
        // The heading is written only once the body is known, so a section without readouts and
        // menu verbs leaves no trace.
        if (body.empty()) continue;
        heading(section.name);
        out += body;
    }
    if (out.empty()) out = paragraph("This title declares no debug routes.", true);
    return out;
}

std::string TitleDebugRows::aboutMarkup() const {
    if (game_ == nullptr) return {};
    std::string out;
    const bool identified = game_->title != nullptr;
    if (identified) out += paragraph(tallow::format("{} ({})", game_->title->name, game_->title->serial), false);
    // The product line is set as a hint only when the title's own line stands above it; otherwise
    // it leads the section in normal style.
    if (!game_->productName.empty())
        out += paragraph(tallow::format("{}, a native port on zentrix", game_->productName), identified);
    if (const psx::game::TitleDebugMenu* debugMenu = menu())
        for (const std::string_view line : debugMenu->aboutLines)
            out += paragraph(line, true);
    out += paragraph(tallow::format("Build {}", kBuildId), true);
    return out;
}

bool WarpGoBinding::text(std::string& out) const {
    out = rows_.warpAvailable() ? "→" : "unavailable";
    return true;
}
// The direction is ignored: a press either way sends the warp.
void WarpGoBinding::step(int) {
    rows_.warpGo();
}

bool WarpLevelBinding::text(std::string& out) const {
    out = rows_.warpText(level_);
    return true;
}
void WarpLevelBinding::step(int direction) {
    rows_.warpStep(level_, direction);
}

bool DebugRunBinding::text(std::string& out) const {
    out = rows_.available(verb_) ? "→" : "unavailable";
    return true;
}
void DebugRunBinding::step(int) {
    rows_.run(verb_);
}

bool DebugParamBinding::text(std::string& out) const {
    out = rows_.valueText(verb_, param_);
    return true;
}
void DebugParamBinding::step(int direction) {
    rows_.step(verb_, param_, direction);
}

} // namespace psx::ui
