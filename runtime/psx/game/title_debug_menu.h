#pragma once
// The registry of debug verbs a title offers to developers: commands with up to four typed parameters,
// grouped into sections, with read-only readouts, about lines, a screen identification pair and a warp
// catalogue. The title's menu registers its verbs in its constructor; the debug console and the overlay
// menu run command lines through `run`, which parses every parameter, range-checks all but a text one (the
// rest of the line, which has no range) and answers a refusal or a usage line as text, never as a log
// line. Names, help texts and name lists are borrowed and must outlive the menu. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Core;

namespace psx::debug {
class CommandArgs;
}

namespace psx::game {

inline constexpr std::size_t kMaxDebugParams = 4;

// The names of a named or word parameter.
struct DebugNames {
    std::function<int(Core&)> count;
    std::function<std::string(Core&, int)> name;

    static DebugNames of(std::span<const char* const> names);
    static DebugNames of(std::span<const std::string_view> names);
};

struct DebugParam {
    enum Kind : std::uint8_t { integerKind = 0, hexKind = 1, namedKind = 2, wordKind = 3, textKind = 4 };

    std::string_view name;
    std::uint8_t kind = integerKind;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    DebugNames names;
    bool optional = false;

    // A decimal number, optionally negative.
    static DebugParam integer(std::string_view name, std::int64_t minimum, std::int64_t maximum);
    // A hexadecimal number, with or without "0x"; the range is compared signed.
    static DebugParam hex(std::string_view name, std::int64_t minimum, std::int64_t maximum);
    // A decimal index or one of the names, spelled exactly.
    static DebugParam named(std::string_view name, DebugNames names);
    // One of the names, spelled exactly.
    static DebugParam word(std::string_view name, DebugNames names);
    // The rest of the line; meant to be the last parameter.
    static DebugParam text(std::string_view name);
    DebugParam orAbsent() const;
};

// The parsed values of one call: per parameter position the value, whether it was given and the word as
// typed (for a text parameter, the rest of the line). Positions not given read 0, false and empty.
struct DebugValues {
    std::int64_t value[kMaxDebugParams] = {};
    bool given[kMaxDebugParams] = {};
    std::string_view word[kMaxDebugParams] = {};
};

struct DebugCall {
    Core& core;
    const DebugValues& values;
    std::string& out;
};

struct DebugVerb {
    std::string_view name;
    std::string_view help;
    std::vector<DebugParam> parameters;
    std::function<void(DebugCall)> action;
    // A non-empty answer is why the verb cannot run now.
    std::function<std::string(Core&)> availability;
    bool menuRow = false;
};

struct DebugReadout {
    std::string_view label;
    std::function<std::string(Core&)> value;
};

// One node of a title's tree of places; a place with a go function is an arrival.
struct WarpPlace {
    std::string name;
    std::vector<WarpPlace> children;
    std::function<std::string(Core&)> go;
};

struct WarpCatalogue {
    // The name of each level of the tree, top first; a level beyond the list is a "place".
    std::vector<std::string_view> levels;
    std::function<std::vector<WarpPlace>(Core&)> places;
    // A non-empty answer refuses every jump now.
    std::function<std::string(Core&)> refusal;
};

class TitleDebugMenu {
public:
    struct Section {
        std::string_view name;
        std::vector<std::uint64_t> verbs;
        std::vector<std::uint64_t> readouts;
    };

    virtual ~TitleDebugMenu() = default;
    // When wanted and the machine's Game knows its title and executable: the title's user-data slug and the
    // executable's path.
    virtual std::optional<std::pair<std::string, std::string>> decompImage(Core& core, std::string_view image,
                                                                           bool wanted) const;

    void section(std::string_view name);
    // The last section; a section "Debug" is made first when there is none.
    Section& current();
    // Appends the verb to the current section; more than four parameters abort.
    void verb(DebugVerb verb);
    std::size_t add(DebugVerb verb);
    void readout(std::string_view label, std::function<std::string(Core&)> value);
    void aboutLine(std::string_view text);
    void screen(std::function<std::uint64_t(Core&)> key, std::function<std::string(Core&, std::uint64_t)> name);
    // The built-in section "Sound Test" over the title's audio: what plays now, and verbs that play a
    // track and stop; both refused for a title without audio.
    void soundTest();
    // The built-in "warp" verb over the title's catalogue.
    void warp(WarpCatalogue catalogue);

    // False, with `out` untouched, when the first word names no verb of this menu; otherwise `out` holds the
    // verb's result, a refusal or a usage line.
    bool run(Core& core, const psx::debug::CommandArgs& args, std::string& out) const;
    static std::string usage(const DebugVerb& verb);

    // The tree as the catalogue builds it now; the span stays valid until the next call.
    std::span<const WarpPlace> warpPlaces(Core& core) const;
    std::string warpTo(Core& core, std::string_view path) const;

    std::vector<DebugVerb> verbs;
    std::vector<DebugReadout> readouts;
    std::vector<Section> sections;
    std::vector<std::string_view> aboutLines;
    WarpCatalogue warpCatalogue;
    mutable std::vector<WarpPlace> warpCache;
    std::function<std::uint64_t(Core&)> screenKey;
    std::function<std::string(Core&, std::uint64_t)> screenName;
};

} // namespace psx::game
