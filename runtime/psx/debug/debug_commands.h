#pragma once
// The debug console's shared verbs: one table of verbs, each with its usage and help text, its handler and
// whether it works without the game's machine; dispatch of a command line to the table and, for a verb
// the table does not know, to the title's own debug menu; and the help listing of a front end's own verbs,
// the table and the title's verbs. The HTTP console and the REPL both run commands through `run`.
//
// Verbs answer in plain text through the reply function, one call per line and without line feeds;
// refusals and usage errors are reply lines, never exceptions. Commands run on the game thread between
// fields, with the watchdog suspended while they run, so a long one is not taken for a hang.
//
// A stateless member of every Game: commands for a machine run on the DebugCommands of that machine's
// own Game. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

class Core;

namespace psx::input {
enum class InjectedPress : std::uint8_t;
}

namespace psx::debug {

class CommandArgs;

using Reply = std::function<void(std::string_view)>;

// One help row: usage text and help text.
struct VerbUsage {
    std::string_view usage;
    std::string_view help;
};

class DebugCommands {
public:
    // What a handler receives. The handler reaches the Game through the machine's back-pointer.
    struct Call {
        Core& core;
        const CommandArgs& args;
        const Reply& reply;
        DebugCommands& commands;
    };
    using Handler = void (*)(const Call&);

    // One row of the table.
    struct Verb {
        std::string_view name;
        VerbUsage usage;
        Handler handler;
        bool needsNoMachine;
    };

    // Runs one command line: true when a table verb ran; otherwise the title debug menu's answer, whose
    // text is replied line by line whether or not it knew the verb (false without a menu).
    bool run(Core& core, const CommandArgs& args, const Reply& reply);
    // The help listing: the caller's own rows, the table, then the title's menu verbs; one row per call,
    // "  {:<40} {}" with the usage and the help text.
    static void help(const Core& core, std::span<const VerbUsage> own, const Reply& reply);
    // False only for a table verb that needs no machine; unknown verbs count as reaching the machine.
    static bool reachesMachine(std::string_view verb);

    // The table, in its order.
    static std::span<const Verb> verbs();
};

// Replies a text line by line: each piece up to a line feed is one call; a text ending in a line feed
// gives no empty last call, and an empty text gives none.
void replyLines(const Reply& reply, std::string_view text);
// Word i when the line has more than i words, else the fallback.
std::string pathOr(const DebugCommands::Call& call, std::size_t i, const char* fallback);

// The press kind and frame count of the event verbs, from words 2 and 3 whatever the index says: no word
// or "tap" taps, "down" and "up" say so, anything else is invalid; the count defaults to 6.
struct PressWords {
    static constexpr int kDefaultFrames = 6;
    psx::input::InjectedPress kind{};
    bool valid = true;
    int frames = kDefaultFrames;
};
PressWords pressWords(const DebugCommands::Call& call, std::size_t index);

} // namespace psx::debug
