/*
 * Looks up a verb in one constant table and runs its handler, falling back to the title's own
 * debug menu when the table has no such name. The same table supplies the shared help rows and
 * tells a caller, through `reachesMachine`, whether a verb should follow the focused machine. Its
 * rows hold a name, a usage and help pair, a handler and the needsNoMachine flag, so a new shared
 * verb needs just a row and a handler to be found, listed and routed. Replies go out through the
 * caller's `Reply`, line by line, which keeps this code independent of the front end that asked.
 */
#include "psx/debug/debug_commands.h"

#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_verbs.h"
#include "psx/game/game_runtime.h"
#include "psx/game/title_debug_menu.h"
#include "psx/platform/watchdog.h"
#include "tallow/format.h"

#include <array>

namespace psx::debug {

namespace {

// The shared verbs in their fixed order.
constexpr std::array kVerbs{
    DebugCommands::Verb{"r", {"r <hex> [n]", "read n bytes of guest RAM (default 16, at most 256)"}, verbs::read,
                        false},
    DebugCommands::Verb{"rw", {"rw <hex> [n]", "read n words of guest RAM (default 8)"}, verbs::readWords, false},
    DebugCommands::Verb{"w8", {"w8 <addr> <val>", "write a guest byte"}, verbs::write8, false},
    DebugCommands::Verb{"w16", {"w16 <addr> <val>", "write a guest halfword"}, verbs::write16, false},
    DebugCommands::Verb{"w32", {"w32 <addr> <val>", "write a guest word"}, verbs::write32, false},
    DebugCommands::Verb{"call", {"call <addr> [a0..a3]", "call a guest function now; reports v0/v1"},
                        verbs::callGuest, false},
    DebugCommands::Verb{"regs", {"regs", "the guest registers"}, verbs::registers, false},
    DebugCommands::Verb{"watch", {"watch <lo> <hi>", "log every guest store into [lo, hi)"}, verbs::watch, false},
    DebugCommands::Verb{"unwatch", {"unwatch", "stop the store watch"}, verbs::unwatch, false},
    DebugCommands::Verb{"hits", {"hits", "store-watch hits so far"}, verbs::hits, false},
    DebugCommands::Verb{"press",
                        {"press <button> [p2]", "hold a pad button (up/down/left/right/x/o/t/sq/start/select/"
                                                "l1..r3) on the virtual gamepad (p2: port 2)"},
                        verbs::press, true},
    DebugCommands::Verb{"release",
                        {"release <button> [p2]", "let go of a pad button on the virtual gamepad (p2: port 2)"},
                        verbs::release, true},
    DebugCommands::Verb{"hold",
                        {"hold <hex> [p2]", "the virtual gamepad's buttons as an active-low pad mask (p2: port 2)"},
                        verbs::hold, true},
    DebugCommands::Verb{"tap",
                        {"tap <button> [frames] [p2]",
                         "a pad button on the virtual gamepad for n pad frames (default 4; p2: port 2)"},
                        verbs::tap, true},
    DebugCommands::Verb{"padrec",
                        {"padrec [save <path> [frames]]", "frames captured / cut the live session into a replay"},
                        verbs::padrec, true},
    DebugCommands::Verb{"debug", {"debug <channels>", "enable these log channels (replaces the set)"},
                        verbs::debugChannels, true},
    DebugCommands::Verb{"cvars", {"cvars", "every knob with its value and layer, then the environment audit"},
                        verbs::cvars, true},
    DebugCommands::Verb{"cvar", {"cvar <name> [value]", "set a knob for this run; bare clears it"}, verbs::cvar,
                        true},
    DebugCommands::Verb{"guest", {"guest", "the executor's counters now"}, verbs::guestCounters, false},
    DebugCommands::Verb{"owners", {"owners [n|write]", "the owner journal: draws with no owner, held intervals"},
                        verbs::owners, false},
    DebugCommands::Verb{"renderpath", {"renderpath [record|device]", "switch the live render path; bare prints it"},
                        verbs::renderPath, true},
    DebugCommands::Verb{"gpufault",
                        {"gpufault", "latch the presentation device off as a failed submit does; the player's "
                                     "notice and exit follow"},
                        verbs::gpuFault, true},
    DebugCommands::Verb{"setires", {"setires <0..4>", "live internal resolution (0 = auto)"}, verbs::setIres, true},
    DebugCommands::Verb{"shot", {"shot [path]", "the displayed picture: the record image, or the device's VRAM"},
                        verbs::shot, false},
    DebugCommands::Verb{"vkshot", {"vkshot [path]", "the device's capture of the displayed picture"}, verbs::vkShot,
                        true},
    DebugCommands::Verb{"pshot", {"pshot [path]", "the present image the player sees"}, verbs::presentShot, true},
    DebugCommands::Verb{"preseq", {"preseq <N> [dir]", "dump the next N presented frames, interpolated ones included"},
                        verbs::preseq, false},
    DebugCommands::Verb{"vram", {"vram <path> [x y w h]", "a VRAM region (default all of it)"}, verbs::vram, false},
    DebugCommands::Verb{"vramraw", {"vramraw <path>", "raw 16-bit VRAM"}, verbs::vramRaw, false},
    DebugCommands::Verb{"vkpix", {"vkpix <x> <y> [n]", "raw VRAM words at x,y"}, verbs::vramPixels, false},
    DebugCommands::Verb{"dumpram", {"dumpram [path]", "main RAM to path and the scratchpad to path.spad"},
                        verbs::dumpRam, false},
    DebugCommands::Verb{"wav", {"wav <path>", "record SPU output to a WAV"}, verbs::wav, false},
    DebugCommands::Verb{"spu", {"spu <path>", "Emu's SPU state section to path; the reply has the last field's mix"},
                        verbs::spu, false},
    DebugCommands::Verb{"xadump",
                        {"xadump <channel> <lba> <path> [seconds]",
                         "play an XA channel of file 1 off the disc to a 44.1 kHz WAV"},
                        verbs::xaDump, false},
    DebugCommands::Verb{"scene", {"scene", "the classified display list of the last ordering table"}, verbs::scene,
                        false},
    DebugCommands::Verb{"disp", {"disp", "the scanned-out VRAM rect and the draw area origin"}, verbs::display, false},
    DebugCommands::Verb{"otattr", {"otattr [addr|packets|trace A|watch A L|who A [L]]", "who submitted this frame's packets"},
                        verbs::otAttr, false},
    DebugCommands::Verb{"otwhere", {"otwhere <packet> <ot-base> [entries]", "a packet's bucket in the last ordering table"},
                        verbs::otWhere, false},
    DebugCommands::Verb{"state", {"state save|load <path>", "the whole machine, refused on any mismatch"},
                        verbs::state, false},
    DebugCommands::Verb{"session", {"session return", "end this session and show the title selector"},
                        verbs::session, true},
    DebugCommands::Verb{"menu", {"menu", "every overlay row with its live value, to the log"}, verbs::menu, true},
    DebugCommands::Verb{"key",
                        {"key <name|scancode> [down|up|tap] [frames]",
                         "a keyboard key as SDL events (tap holds 6 input turns); a name with a space by number "
                         "(224 Left Ctrl); hold a modifier down for a chord"},
                        verbs::key, true},
    DebugCommands::Verb{"text", {"text <utf8>", "typed text as an SDL text-input event"}, verbs::text, true},
    DebugCommands::Verb{"mouse",
                        {"mouse move <x> <y> | <button> [down|up|tap] [frames] | wheel <dy> [dx]",
                         "the mouse as SDL events, in window coordinates"},
                        verbs::mouse, true},
    DebugCommands::Verb{"gamepad",
                        {"gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make "
                         "<xbox|playstation|nintendo|generic>",
                         "an SDL virtual gamepad, attached on first use, of a make SDL types by its USB ids"},
                        verbs::gamepad, true},
    DebugCommands::Verb{"touch",
                        {"touch <finger> <down|move|up|tap> <x> <y> [frames]",
                         "a finger as SDL touch events, in window coordinates"},
                        verbs::touch, true},
};

// Scans the table in order for an exact, case-sensitive match, so the first row would win if two
// shared a name. The pointer refers to the constant table and stays valid for the whole run. A
// blank command line arrives as an empty name, matches no row and gives null.
const DebugCommands::Verb* find(std::string_view name) {
    for (const DebugCommands::Verb& verb : kVerbs)
        if (verb.name == name) return &verb;
    return nullptr;
}

void helpRow(const Reply& reply, std::string_view usage, std::string_view help) {
    // The usage is padded to 40 columns after a two-space indent, so help texts line up after 43
    // characters. The width is a minimum: a longer usage, such as that of "mouse", pushes its help
    // further right instead of being cut.
    reply(tallow::format("  {:<40} {}", usage, help));
}

} // namespace

// The span views the constant table itself, so nothing is copied and a caller may keep it.
std::span<const DebugCommands::Verb> DebugCommands::verbs() {
    return kVerbs;
}

// The result says whether the verb was recognised, not whether it succeeded: a handler that
// replies with a complaint still counts as true. On false, `DbgServer::runCommand` prints its "?"
// line.
bool DebugCommands::run(Core& core, const CommandArgs& args, const Reply& reply) {
    // Held until the function returns, so it covers a title's verb as well as a shared one.
    // `DbgServer::service` holds a suspension of its own around this call, but a caller that
    // arrives by another path depends on this one.
    const psx::platform::WatchdogSuspension suspension;
    // The shared table is asked first, so a title verb spelled like a shared one is not reached
    // from here.
    if (const Verb* verb = find(args.word(0))) {
        // The handler gets references to the caller's core, arguments and reply, which are valid
        // for the length of this call; a handler that needs a word later has to copy it.
        verb->handler(Call{core, args, reply, *this});
        return true;
    }
    // The menu belongs to the core passed in, so after a redirect to the focused panel the focused
    // machine's title is asked, not the one that received the command.
    const psx::game::TitleDebugMenu* menu = core.runtime.debugMenu();
    if (menu == nullptr) return false;
    std::string out;
    // The menu writes all its output into one string, while `Reply` takes single lines. The result
    // is kept aside so that the text can be sent first, and it is sent even when the menu did not
    // know the verb.
    const bool known = menu->run(core, args, out);
    replyLines(reply, out);
    return known;
}

// Rows come out in the order the caller's own verbs, the shared table, then the title's verbs. The
// caller passes its own rows because they are not in the shared table: "pause" and "step", for
// example, are handled in `DbgServer::runCommand` before `run` is reached.
void DebugCommands::help(const Core& core, std::span<const VerbUsage> own, const Reply& reply) {
    for (const VerbUsage& row : own)
        helpRow(reply, row.usage, row.help);
    for (const Verb& verb : kVerbs)
        helpRow(reply, verb.usage.usage, verb.usage.help);
    // A title without a debug menu simply adds no rows. Usage text for title verbs comes from
    // `TitleDebugMenu::usage`, unlike the shared rows, which store theirs.
    if (const psx::game::TitleDebugMenu* menu = core.runtime.debugMenu())
        for (const psx::game::DebugVerb& verb : menu->verbs)
            helpRow(reply, psx::game::TitleDebugMenu::usage(verb), verb.help);
}

bool DebugCommands::reachesMachine(std::string_view verb) {
    const Verb* row = find(verb);
    // An unknown name counts as reaching the machine, because it may be a verb of the focused
    // title's menu, which only that machine's `run` can find. So "regs" and an unlisted word give
    // true, while "cvars" gives false.
    return row == nullptr || !row->needsNoMachine;
}

// Newlines end lines rather than separate them: "a\nb\n" gives "a" and "b" with no empty line
// after them, while "a\n\nb" keeps the empty line in the middle. Empty text sends nothing. The
// pieces are views into `text`, so a reply that stores them must copy.
void replyLines(const Reply& reply, std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The last piece has no newline, so it is sent whole and the loop ends here.
        if (end == std::string_view::npos) {
            reply(text);
            return;
        }
        reply(text.substr(0, end));
        // The newline is dropped along with its line; if it stayed, the next search would find it
        // at position 0 and the loop would send empty lines without end.
        text.remove_prefix(end + 1);
    }
}

// Index 0 is the verb, so a first argument is i = 1. Just that one word is taken, so a path with a
// space in it is cut at the space: "shot my pic" gives "my". The result is a string of its own and
// outlives the arguments. The fallback must not be null when the word may be absent, since a
// std::string is built from it.
std::string pathOr(const DebugCommands::Call& call, std::size_t i, const char* fallback) {
    return call.args.size() > i ? std::string(call.args.word(i)) : std::string(fallback);
}

} // namespace psx::debug
