// The verbs over the machine itself: guest memory reads and writes, a guest call, the registers, the store
// watch, the log channels and settings, the executor's counters, save states, the session and the menu.
#include "cpu/execution.h"
#include "cpu/executor_ledger.h"
#include "cpu/guest_call.h"
#include "cpu/recomp_executor.h"
#include "cpu/write_invalidation.h"
#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_verbs.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "psx/state/state_command.h"
#include "tallow/format.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace psx::debug::verbs {

namespace {

// The two read limits come to the same size: 64 words of 4 bytes are 256 bytes. They bound the
// length of the one reply line that each read builds.
constexpr std::uint32_t kMaxReadBytes = 256;
constexpr std::uint32_t kMaxReadWords = 64;
// Must stay in upper case: `cvar` folds only the typed name before it compares, so a lower-case
// letter here would never match.
constexpr std::string_view kRenderPathVar = "ZENTRIX_RENDER_PATH";

using psx::cpu::ExecutableWriteSource;

// The shared body of the three write verbs. The width of T picks the store, the digits echoed and
// the verb named in the usage line, so `std::uint8_t` gives w8 and two digits. Nothing is stored
// unless both words parse as hex.
template <typename T>
void writeWidth(const Call& call) {
    constexpr unsigned bits = 8 * sizeof(T);
    const std::optional<std::uint32_t> address = call.args.hex(1);
    const std::optional<std::uint32_t> value = call.args.hex(2);
    if (!address || !value) {
        call.reply(tallow::format("usage: w{} <hex-address> <hex-value>", bits));
        return;
    }
    // The value is parsed as 32 bits and keeps only its low ones: 1FF given to the byte verb
    // stores FF. The reply prints this narrowed value, so it shows what was handed to the store.
    const T written = static_cast<T>(*value);
    Core& core = call.core;
    if constexpr (bits == 8) {
        core.mem_w8(*address, written, ExecutableWriteSource::mapped_store);
        call.reply(tallow::format("[{:08X}] <- {:02X}", *address, written));
    } else if constexpr (bits == 16) {
        core.mem_w16(*address, written, ExecutableWriteSource::mapped_store);
        call.reply(tallow::format("[{:08X}] <- {:04X}", *address, written));
    } else {
        core.mem_w32(*address, written, ExecutableWriteSource::mapped_store);
        call.reply(tallow::format("[{:08X}] <- {:08X}", *address, written));
    }
}

} // namespace

void read(const Call& call) {
    const std::optional<std::uint32_t> address = call.args.hex(1);
    if (!address) {
        call.reply("usage: r <hex> [n]");
        return;
    }
    // A missing or unreadable count means 16 bytes, and a larger one is cut without a word: 300
    // reads 256.
    const std::uint32_t n = std::min(call.args.number(2).value_or(16), kMaxReadBytes);
    // The pointer is used only as a range test over the whole span, made before the first byte is
    // read, so a range that fails it gets one refusal and no partial dump. The bytes themselves go
    // through `mem_r8`.
    if (call.core.host_ptr({*address, n}) == nullptr) {
        call.reply(tallow::format("[r] refused: {:08X}+{} is not guest RAM or scratchpad", *address, n));
        return;
    }
    std::string line = tallow::format("{:08X}:", *address);
    for (std::uint32_t i = 0; i < n; ++i)
        line += tallow::format(" {:02X}", call.core.mem_r8(*address + i));
    call.reply(line);
}

void readWords(const Call& call) {
    const std::optional<std::uint32_t> address = call.args.hex(1);
    if (!address) {
        call.reply("usage: rw <hex> [n]");
        return;
    }
    // What was asked is kept apart from what is served, so that a cut read can be reported after
    // the data.
    const std::uint32_t asked = call.args.number(2).value_or(8);
    const std::uint32_t served = std::min(asked, kMaxReadWords);
    // `served` is at most 64, so the byte length tops out at 256 and cannot wrap.
    if (call.core.host_ptr({*address, 4 * served}) == nullptr) {
        call.reply(tallow::format("[rw] refused: {:08X}+{} word(s) is not guest RAM or scratchpad", *address, served));
        return;
    }
    std::string line = tallow::format("{:08X}:", *address);
    for (std::uint32_t i = 0; i < served; ++i)
        line += tallow::format(" {:08X}", call.core.mem_r32(*address + 4 * i));
    call.reply(line);
    // The range names the first and the last word left out, both inclusive. Asking for 100 words
    // at 80010000 serves 64 and reports 80010100..8001018C.
    if (served < asked)
        call.reply(tallow::format("[rw] SHORT ANSWER: served {} of {} word(s); 0x{:08X}..0x{:08X} were NOT read",
                                  served, asked, *address + 4 * served, *address + 4 * asked - 4));
}

void write8(const Call& call) {
    writeWidth<std::uint8_t>(call);
}
void write16(const Call& call) {
    writeWidth<std::uint16_t>(call);
}
void write32(const Call& call) {
    writeWidth<std::uint32_t>(call);
}

// Runs a guest function from the console and puts a0..a3 back afterwards. No other register is
// restored here, so v0 and v1 still hold the results when `registers` is asked next.
void callGuest(const Call& call) {
    const std::optional<std::uint32_t> address = call.args.hex(1);
    if (!address) {
        call.reply("usage: call <hex> [a0..a3]");
        return;
    }
    std::array<std::uint32_t, 4> arguments{};
    // The first word that is missing or not hex ends the list, and the remaining arguments stay
    // zero: after `5 zz 7`, a0 is 5, a1..a3 are 0 and the 7 is ignored.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::optional<std::uint32_t> value = call.args.hex(2 + i);
        if (!value) break;
        arguments[i] = *value;
    }
    Core& core = call.core;
    // Copied before the dispatch, since the call's arguments travel in these same registers.
    std::array<std::uint32_t, 4> saved{};
    std::copy_n(core.regs.r + psx::cpu::kA0, saved.size(), saved.begin());
    psx::cpu::ExecutionResult result = psx::cpu::dispatchGuestWithArguments(
        core, *address, arguments, psx::cpu::ExecutionBudget::currentTurn(core));
    // The reply comes before the clean-up because it reads `result`, which is moved away at the
    // end.
    if (result.returned())
        call.reply(tallow::format("call {:08X}(a0={:08X},a1={:08X},a2={:08X},a3={:08X}) -> v0={:08X} v1={:08X}",
                                  *address, arguments[0], arguments[1], arguments[2], arguments[3],
                                  core.regs.r[psx::cpu::kV0], core.regs.r[psx::cpu::kV1]));
    else
        call.reply(tallow::format("call {:08X} exited {} at {:08X} after {} cycles: {}", *address,
                                  psx::cpu::executionExitName(result.reason), result.pc, result.cycles,
                                  result.detail));
    // Done for a call that returned and for one that exited early, and ahead of the hand-over
    // below, so the registers are back whatever becomes of the result.
    std::copy(saved.begin(), saved.end(), core.regs.r + psx::cpu::kA0);
    psx::cpu::completeOrPropagate(core, std::move(result));
}

void registers(const Call& call) {
    const GuestRegisters& regs = call.core.regs;
    // Eight rows of four cover r0 to r31; row 2, for example, prints r8 to r11.
    for (unsigned row = 0; row < 8; ++row) {
        const unsigned r = 4 * row;
        call.reply(tallow::format(" r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X}", r, regs.r[r], r + 1,
                                  regs.r[r + 1], r + 2, regs.r[r + 2], r + 3, regs.r[r + 3]));
    }
    call.reply(tallow::format(" hi={:08X} lo={:08X}", regs.hi, regs.lo));
}

// Both bounds must parse before the watch is touched, so a mistyped line leaves the armed range as
// it was. The reply writes the range half-open, with `hi` outside it.
void watch(const Call& call) {
    const std::optional<std::uint32_t> lo = call.args.hex(1);
    const std::optional<std::uint32_t> hi = call.args.hex(2);
    if (!lo || !hi) {
        call.reply("usage: watch <lo-hex> <hi-hex>");
        return;
    }
    call.core.storeWatch().arm({*lo, *hi});
    call.reply(tallow::format("watch [{:08X},{:08X})", *lo, *hi));
}

void unwatch(const Call& call) {
    // Disarming is arming the empty range [0, 0).
    call.core.storeWatch().arm({0, 0});
    call.reply("unwatch");
}

void hits(const Call& call) {
    call.reply(tallow::format("watch hits={}", call.core.storeWatch().hits));
}

void debugChannels(const Call& call) {
    const std::string_view channels = call.args.rest(1);
    tallow::enable_channels(channels);
    psx::config::note_runtime_debug_channels(channels);
    call.reply(tallow::format("debug channels = {}", channels.empty() ? std::string_view("(none)") : channels));
}

void cvars(const Call& call) {
    for (const std::string& line : psx::config::cvar_report_lines(true))
        call.reply(line);
}

// The value is the whole rest of the line, so it may hold spaces. An empty one means clear, so
// this verb cannot set a variable to empty text.
void cvar(const Call& call) {
    const std::string_view name = call.args.word(1);
    const std::string_view value = call.args.rest(2);
    if (name.empty()) {
        call.reply("cvar <ZENTRIX_NAME> <value> sets it for this run; `cvar <name>` clears it");
        return;
    }
    // A refusal's reason is logged on channel "cfg" by the configuration itself.
    if (value.empty()) {
        const bool ok = psx::config::clear_runtime(name);
        call.reply(tallow::format("cvar {} cleared -> {}", name, ok ? "ok" : "REJECTED"));
        return;
    }
    const bool ok = psx::config::set_runtime(name, value);
    call.reply(tallow::format("cvar {} = {} -> {}", name, value, ok ? "ok" : "REJECTED"));
    // The sizes are compared first because `std::equal` takes its length from `name` alone and
    // would run past the constant on a longer one. The name matches in any case, and the cast
    // keeps `toupper` defined for negative chars. The note follows a rejected value too, but not a
    // clear.
    if (name.size() == kRenderPathVar.size() &&
        std::equal(name.begin(), name.end(), kRenderPathVar.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == b;
        }))
        call.reply(tallow::format("NOTE: read at boot; `renderpath {}` switches the running renderer", value));
}

void guestCounters(const Call& call) {
    for (const std::string& line : psx::cpu::ledgerLines(call.core.recompExecutor().counters()))
        call.reply(line);
}

void state(const Call& call) {
    const std::string_view how = call.args.word(1);
    const std::string path(call.args.word(2));
    const bool save = how == "save";
    if ((!save && how != "load") || path.empty()) {
        call.reply("usage: state save <path> | state load <path>");
        return;
    }
    std::string error;
    // The path is checked, with the direction given, before any state is saved or loaded; a
    // refusal ends the verb with its reason in `error`.
    if (!psx::state::consoleStatePath(path, save, error)) {
        call.reply(tallow::format("state {} REFUSED: {}", how, error));
        return;
    }
    // Both directions are reduced to one success flag; what a load returns beyond having succeeded
    // is dropped. `error` carries the reason for either.
    const bool done = save ? psx::state::saveToFile(call.core, path, error)
                           : psx::state::loadFromFile(call.core, path, error).has_value();
    if (done)
        call.reply(tallow::format("state {} {}", save ? "saved" : "loaded", path));
    else
        call.reply(tallow::format("state {} REFUSED: {}", how, error));
}

void session(const Call& call) {
    if (call.args.word(1) != "return") {
        call.reply("usage: session return");
        return;
    }
    Game* game = call.core.game;
    if (game == nullptr || !game->run.selectorHosted) {
        call.reply("session return REFUSED: this product has no title selector");
        return;
    }
    // Only raises a flag on the running game; the verb itself ends nothing, hence "requested" in
    // the reply.
    game->run.returnRequested = true;
    call.reply("session return requested");
}

// Tells three states apart in order: no overlay, an overlay without a document, and a menu that
// can be dumped. A hidden menu is dumped as well; the text goes to the log and the reply says only
// whether it is shown.
void menu(const Call& call) {
    const Game* game = call.core.game;
    if (game == nullptr || !game->overlay.up()) {
        call.reply("menu: overlay NOT initialised");
        return;
    }
    if (game->overlay.menu() == nullptr) {
        call.reply("menu: overlay is up but has NO DOCUMENT (check ZENTRIX_ASSET_DIR)");
        return;
    }
    game->overlay.dumpMenu();
    call.reply(tallow::format("menu dumped to the log ({})", game->overlay.visible() ? "shown" : "hidden"));
}

} // namespace psx::debug::verbs
