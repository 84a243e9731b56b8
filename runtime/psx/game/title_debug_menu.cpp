/*
 * Keeps a title's debug commands and turns typed command lines into calls on them. Registration
 * appends to flat lists and notes the index in the last section, so the order of calls decides the
 * grouping. run finds a verb by name, parses and range-checks its words, asks whether it is
 * available and then calls its action. soundTest and warp register built-in verbs the same way;
 * the warp verb passes its text to warpTo, which walks a freshly built tree of places until the
 * path ends in a jump, a listing or a refusal.
 */
#include "psx/game/title_debug_menu.h"

#include "psx/config/number_text.h"
#include "psx/debug/command_args.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/host/title_catalog.h"
#include "tallow/log.h"

#include <cstdlib>
#include "tallow/format.h"

namespace psx::game {

DebugNames DebugNames::of(std::span<const char* const> names) {
    // The lambdas copy the span, not the array behind it, so that array must live as long as the
    // menu.
    return {[names](Core&) { return static_cast<int>(names.size()); },
            [names](Core&, int i) {
                // A null entry or an index outside the list reads as an empty name instead of
                // being dereferenced.
                if (i < 0 || static_cast<std::size_t>(i) >= names.size() || names[i] == nullptr) return std::string();
                return std::string(names[i]);
            }};
}

DebugNames DebugNames::of(std::span<const std::string_view> names) {
    return {[names](Core&) { return static_cast<int>(names.size()); },
            [names](Core&, int i) {
                if (i < 0 || static_cast<std::size_t>(i) >= names.size()) return std::string();
                return std::string(names[i]);
            }};
}

DebugParam DebugParam::integer(std::string_view name, std::int64_t minimum, std::int64_t maximum) {
    return {.name = name, .kind = integerKind, .minimum = minimum, .maximum = maximum};
}
DebugParam DebugParam::hex(std::string_view name, std::int64_t minimum, std::int64_t maximum) {
    return {.name = name, .kind = hexKind, .minimum = minimum, .maximum = maximum};
}
// The bounds stay 0 here, since valueRange derives them from the name count at the time of the
// call.
DebugParam DebugParam::named(std::string_view name, DebugNames names) {
    return {.name = name, .kind = namedKind, .names = std::move(names)};
}
DebugParam DebugParam::word(std::string_view name, DebugNames names) {
    return {.name = name, .kind = wordKind, .names = std::move(names)};
}
DebugParam DebugParam::text(std::string_view name) {
    return {.name = name, .kind = textKind};
}
// Returns a changed copy, so it can be chained onto a factory, as in text("path").orAbsent().
DebugParam DebugParam::orAbsent() const {
    DebugParam copy = *this;
    copy.optional = true;
    return copy;
}

namespace {

// Asks for the count and names on each lookup, so a list that depends on the core's state is
// matched as it stands now. Comparison is exact, and the first of two equal names wins.
std::optional<std::int64_t> lookUpName(const DebugParam& param, Core& core, std::string_view word) {
    const int count = param.names.count(core);
    for (int i = 0; i < count; ++i)
        if (param.names.name(core, i) == word) return i;
    return std::nullopt;
}

std::optional<std::int64_t> parseValue(const DebugParam& param, Core& core, std::string_view word) {
    switch (param.kind) {
    case DebugParam::integerKind:
        return psx::config::parseSigned(word, 10);
    case DebugParam::hexKind:
        // Parsed unsigned and then reinterpreted, so FFFFFFFFFFFFFFFF becomes -1 before the signed
        // range check in run.
        if (auto v = psx::config::parseUnsigned64(word, 16)) return static_cast<std::int64_t>(*v);
        return std::nullopt;
    case DebugParam::namedKind:
        // The number is tried first, so a name that itself reads as a number is taken as an index.
        if (auto v = psx::config::parseSigned(word, 10)) return v;
        return lookUpName(param, core, word);
    case DebugParam::wordKind:
        return lookUpName(param, core, word);
    default:
        // Text has no numeric value; 0 merely marks it as parsed, and actions read the word
        // instead.
        return 0;
    }
}

std::pair<std::int64_t, std::int64_t> valueRange(const DebugParam& param, Core& core) {
    // Five names give 0..4. An empty list gives 0..-1, which refuses any index.
    if (param.kind == DebugParam::namedKind || param.kind == DebugParam::wordKind)
        return {0, static_cast<std::int64_t>(param.names.count(core)) - 1};
    return {param.minimum, param.maximum};
}

std::string rangeText(const DebugParam& param, Core& core) {
    const auto [low, high] = valueRange(param, core);
    switch (param.kind) {
    case DebugParam::hexKind:
        return tallow::format("0x{:X}..0x{:X}", low, high);
    case DebugParam::textKind:
        return "text";
    case DebugParam::wordKind: {
        std::string names;
        // Joins the names with bars, as in "on|off". With no names, high is -1 and the text stays
        // empty.
        for (std::int64_t i = 0; i <= high; ++i) {
            if (i > 0) names += '|';
            names += param.names.name(core, static_cast<int>(i));
        }
        return names;
    }
    default:
        return tallow::format("{}..{}", low, high);
    }
}

void refuseTooManyParameters(const DebugVerb& verb) {
    // DebugValues has fixed arrays of kMaxDebugParams entries, and run indexes them by parameter
    // position without a further check. A longer list must therefore be stopped at registration.
    if (verb.parameters.size() <= kMaxDebugParams) return;
    tallow::error("debug-menu", "verb {} declares {} parameters; at most {}", verb.name, verb.parameters.size(),
                  kMaxDebugParams);
    std::abort();
}

bool trimmed(char c) { return c == '\t' || c == ' ' || c == '"' || c == '\''; }

std::string_view trim(std::string_view text) {
    // Quotes go along with blanks, and the two ends are peeled independently, so an unpaired quote
    // is removed too.
    while (!text.empty() && trimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && trimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters alone; bytes outside A to Z must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string childList(std::span<const WarpPlace> places) {
    std::string text;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i > 0) text += " | ";
        text += tallow::format("{} {}", i, places[i].name);
    }
    return text;
}

// Writes each place before its children, two spaces deeper per level. The numbers restart at 0 in
// every list and are the ones warpTo accepts. Each line begins with its newline, so the result can
// follow directly after a heading.
void appendTree(std::string& out, std::span<const WarpPlace> places, const std::string& indent) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        out += tallow::format("\n{}{} {}", indent, i, places[i].name);
        appendTree(out, places[i].children, indent + "  ");
    }
}

} // namespace

std::optional<std::pair<std::string, std::string>> TitleDebugMenu::decompImage(Core& core, std::string_view,
                                                                               bool wanted) const {
    const Game* game = core.game;
    if (!wanted || game == nullptr || game->title == nullptr || game->executablePath.empty()) return std::nullopt;
    return std::pair{std::string(game->title->userDataSlug), game->executablePath};
}

void TitleDebugMenu::section(std::string_view name) {
    // A repeated name opens a second section instead of reopening the first.
    sections.push_back({.name = name, .verbs = {}, .readouts = {}});
}

// The reference points into a vector, so opening another section can invalidate it; use it at
// once.
TitleDebugMenu::Section& TitleDebugMenu::current() {
    if (sections.empty()) section("Debug");
    return sections.back();
}

void TitleDebugMenu::verb(DebugVerb verb) {
    // Sections store indexes because these stay valid when the verb list grows, whereas pointers
    // would not. Removing or reordering verbs would break them.
    const std::size_t index = add(std::move(verb));
    current().verbs.push_back(index);
}

// Called directly, this makes a verb that run can find but that belongs to no section.
std::size_t TitleDebugMenu::add(DebugVerb verb) {
    refuseTooManyParameters(verb);
    verbs.push_back(std::move(verb));
    return verbs.size() - 1;
}

void TitleDebugMenu::readout(std::string_view label, std::function<std::string(Core&)> value) {
    readouts.push_back({label, std::move(value)});
    current().readouts.push_back(readouts.size() - 1);
}

void TitleDebugMenu::aboutLine(std::string_view text) {
    aboutLines.push_back(text);
}

void TitleDebugMenu::screen(std::function<std::uint64_t(Core&)> key,
                            std::function<std::string(Core&, std::uint64_t)> name) {
    screenKey = std::move(key);
    screenName = std::move(name);
}

namespace {

// The title's audio as the runtime answers it now; null without one.
TitleAudio* titleAudio(Core& core) { return core.game ? core.game->runtime.audio(core) : nullptr; }

// An empty answer means available, which is the convention run expects.
std::string noSoundTest(Core& core) {
    return titleAudio(core) ? std::string() : std::string("this title has no sound test");
}

} // namespace

void TitleDebugMenu::soundTest() {
    // Opened first so that the readout and both verbs below land in it. Their lambdas look the
    // audio up on each call instead of holding a pointer to it.
    section("Sound Test");
    readout("Playing", [](Core& core) {
        TitleAudio* audio = titleAudio(core);
        const std::string_view playing = audio ? audio->nowPlaying() : std::string_view();
        return playing.empty() ? std::string("stopped") : std::string(playing);
    });
    DebugNames tracks{[](Core& core) {
                          TitleAudio* audio = titleAudio(core);
                          return audio ? audio->trackCount() : 0;
                      },
                      [](Core& core, int i) {
                          TitleAudio* audio = titleAudio(core);
                          return audio ? std::string(audio->trackName(i)) : std::string();
                      }};
    // Optional, so that a bare "music" reaches the availability rule and plays the first track.
    verb({.name = "music",
          .help = "Play",
          .parameters = {DebugParam::named("track", std::move(tracks)).orAbsent()},
          .action =
              [](DebugCall call) {
                  TitleAudio* audio = titleAudio(call.core);
                  if (!audio) return;
                  const int track = call.values.given[0] ? static_cast<int>(call.values.value[0]) : 0;
                  // A given track was range-checked; the first one, taken when none is given, may not exist.
                  if (track >= audio->trackCount()) {
                      call.out = tallow::format("refused: track {} is out of range (0..{})", track,
                                                audio->trackCount() - 1);
                      return;
                  }
                  audio->play(track);
                  call.out = tallow::format("ok: playing track {} ({})", track, audio->trackName(track));
              },
          .availability = noSoundTest,
          .menuRow = true});
    verb({.name = "music-stop",
          .help = "Stop",
          .parameters = {},
          .action =
              [](DebugCall call) {
                  if (TitleAudio* audio = titleAudio(call.core)) audio->play(-1);
                  call.out = "ok: stopped";
              },
          .availability = noSoundTest,
          .menuRow = true});
}

// The verb's action captures this, so the menu must stay at the same address once it is
// registered.
void TitleDebugMenu::warp(WarpCatalogue catalogue) {
    warpCatalogue = std::move(catalogue);
    verb({.name = "warp",
          .help = "Go to a place: names or numbers joined by '/', '?' lists",
          .parameters = {DebugParam::text("path").orAbsent()},
          .action = [this](DebugCall call) { call.out = warpTo(call.core, call.values.word[0]); },
          .availability = {},
          .menuRow = false});
}

std::string TitleDebugMenu::usage(const DebugVerb& verb) {
    std::string text(verb.name);
    // Optional parameters get square brackets and required ones angle brackets: "warp [path]".
    for (const DebugParam& param : verb.parameters)
        text += param.optional ? tallow::format(" [{}]", param.name) : tallow::format(" <{}>", param.name);
    return text;
}

bool TitleDebugMenu::run(Core& core, const psx::debug::CommandArgs& args, std::string& out) const {
    const std::string_view name = args.word(0);
    const DebugVerb* verb = nullptr;
    // The first match wins, so a later verb registered under the same name cannot be reached from
    // here.
    for (const DebugVerb& candidate : verbs) {
        if (candidate.name == name) {
            verb = &candidate;
            break;
        }
    }
    if (verb == nullptr) return false;

    // The verb's own word is not counted, and the test keeps an empty line from wrapping 0 - 1 to
    // a huge count.
    const std::size_t given = args.size() > 0 ? args.size() - 1 : 0;
    // A trailing text parameter absorbs any number of words, so the count check does not apply to
    // it.
    const bool takesRest = !verb->parameters.empty() && verb->parameters.back().kind == DebugParam::textKind;
    if (!takesRest && given > verb->parameters.size()) {
        out = "usage: " + usage(*verb);
        return true;
    }

    DebugValues values;
    for (std::size_t i = 0; i < verb->parameters.size(); ++i) {
        const DebugParam& param = verb->parameters[i];
        const std::string_view word = param.kind == DebugParam::textKind ? args.rest(i + 1) : args.word(i + 1);
        if (word.empty()) {
            // Parsing ends at the first absent optional parameter, and later positions keep their
            // defaults. Required parameters therefore belong before optional ones.
            if (param.optional) break;
            out = "usage: " + usage(*verb);
            return true;
        }
        const std::optional<std::int64_t> value = parseValue(param, core, word);
        if (!value) {
            out = tallow::format("refused: {} '{}' is not one of {}", param.name, word, rangeText(param, core));
            return true;
        }
        if (param.kind != DebugParam::textKind) {
            const auto [low, high] = valueRange(param, core);
            if (*value < low || *value > high) {
                out = tallow::format("refused: {} {} is out of range ({})", param.name, word, rangeText(param, core));
                return true;
            }
        }
        values.value[i] = *value;
        values.given[i] = true;
        values.word[i] = word;
    }

    // Asked after parsing, so a malformed command gets its usage or range answer even while the
    // verb is unavailable.
    if (verb->availability) {
        const std::string reason = verb->availability(core);
        if (!reason.empty()) {
            out = "refused: " + reason;
            return true;
        }
    }
    // The call refers to the local values, so an action must not keep them after it returns. out
    // is not cleared beforehand; an action that writes nothing leaves the caller's text in place.
    verb->action(DebugCall{core, values, out});
    // Lets an action end each line it writes with a newline without leaving blank lines at the end
    // of the answer.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return true;
}

// Each rebuild replaces the cached tree. warpTo holds pointers into it while walking and while a
// go function runs, so nothing called from there may request the places again.
std::span<const WarpPlace> TitleDebugMenu::warpPlaces(Core& core) const {
    // Built afresh for every request: the tree reflects the title's places as they stand now (a tree
    // asked for before they were loaded would otherwise stay without them for the menu's life).
    if (warpCatalogue.places) warpCache = warpCatalogue.places(core);
    return warpCache;
}

// Consumes one segment per pass and narrows list to the chosen place's children. For "Town/2", the
// first pass matches Town and leaves "2", the second picks the child numbered 2, and the third
// finds nothing left and jumps there. Relative to the tree, level is the depth of the next choice,
// so error texts name what is still to be picked.
std::string TitleDebugMenu::warpTo(Core& core, std::string_view path) const {
    const std::span<const WarpPlace> top = warpPlaces(core);
    if (top.empty()) return "refused: the warp places are not loaded yet";

    std::span<const WarpPlace> list = top;
    std::size_t level = 0;
    const WarpPlace* chosen = nullptr;
    std::string walked;
    std::string_view rest = trim(path);
    const auto levelName = [this](std::size_t index) -> std::string_view {
        return index < warpCatalogue.levels.size() ? warpCatalogue.levels[index] : std::string_view("place");
    };
    const auto listing = [&] {
        std::string out = chosen != nullptr ? walked + ":" : std::string("places:");
        appendTree(out, list, "  ");
        return out;
    };

    for (;;) {
        // Catches a question mark that ends the path: "Town/?" lists what lies under Town.
        if (rest == "?") return listing();
        if (rest.empty()) {
            if (chosen == nullptr) return listing();
            // Tested only once the path is used up, so a place may have both a go function and
            // children: its own path jumps, and a longer one goes on down.
            if (chosen->go) {
                // Consulted just before the jump, so listings and complaints about a wrong path
                // still work while jumps are refused.
                if (warpCatalogue.refusal) {
                    const std::string reason = warpCatalogue.refusal(core);
                    if (!reason.empty()) return "refused: " + reason;
                }
                std::string answer = chosen->go(core);
                tallow::info("warp", "{}: {}", walked, answer);
                return answer;
            }
            return tallow::format("refused: {} is not an arrival; pick its {}, one of: {}", walked, levelName(level),
                               childList(chosen->children));
        }
        const std::size_t slash = rest.find('/');
        const std::string_view segment = trim(rest.substr(0, slash));
        // A trailing slash leaves nothing behind, so "Town/" means the same as "Town".
        rest = slash == std::string_view::npos ? std::string_view() : trim(rest.substr(slash + 1));
        // Catches a question mark with more path after it, as in "?/x"; the remainder is ignored.
        if (segment == "?") return listing();

        const WarpPlace* selected = nullptr;
        // A segment that parses as a number is purely an index, with no fallback to names, so a
        // place named "7" must be chosen by its position. Negative and too large numbers leave
        // selected null and are refused below.
        if (const auto index = psx::config::parseSigned(segment, 10)) {
            if (*index >= 0 && static_cast<std::uint64_t>(*index) < list.size()) selected = &list[*index];
        } else {
            for (const WarpPlace& place : list) {
                // The first of several places with the same name is taken; the others can be
                // reached by number.
                if (sameIgnoringCase(place.name, segment)) {
                    selected = &place;
                    break;
                }
            }
        }
        if (selected == nullptr)
            return tallow::format("refused: no {} '{}'{}; one of: {}", levelName(level), segment,
                               chosen != nullptr ? " in " + walked : std::string(), childList(list));
        // Built from the catalogue's spelling, not the typed one, so typing "town/0" can be
        // reported as "Town/Inn".
        walked = walked.empty() ? selected->name : walked + "/" + selected->name;
        chosen = selected;
        list = selected->children;
        ++level;
    }
}

} // namespace psx::game
