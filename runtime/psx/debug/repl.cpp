#include "psx/debug/repl.h"

#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/dbg_server.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kChannel = "repl";
constexpr std::int64_t kEnded = -1;

constexpr std::array<psx::debug::VerbUsage, 5> kReplVerbs{{
    {"run <n>", "run n frames, then prompt again"},
    {"step [n]", "run n frames (default 1)"},
    {"quit | q", "end the run, as end does"},
    {"end", "end the run cleanly so run-end reports print"},
    {"help", "this list"},
}};

void replyToLog(std::string_view text) {
    tallow::info(kChannel, "{}", text);
}

// One read of the reader with the watchdog suspended. The length is the reader's, never the text's up to a
// NUL: a NUL is a byte of the line like any other.
Repl::Piece readPiece(const Repl::Reader& reader, std::span<char> buffer) {
    buffer[0] = '\0';
    Repl::Piece got;
    {
        const psx::platform::WatchdogSuspension suspension;
        got = reader(buffer);
    }
    if (got.bytes) {
        got.bytes = std::min(*got.bytes, buffer.size() - 1);
        buffer[*got.bytes] = '\0';
    }
    return got;
}

enum class LineRead { line, dropped, ended };

void sayTooLong() {
    tallow::warn(kChannel, "line too long: over {} characters; dropped whole", Repl::kLineBytes - 1);
}

// Reads a whole line and gives its length. A read that fills the buffer without a line feed is followed by
// one more: a lone line feed (or the end of input) completes a line of exactly 255 bytes; a wait given up
// there cuts the line, which is then no line and runs nothing; anything else makes the line too long, and
// it is read on to its end and dropped. A line that holds a NUL is dropped too: no command has one, and the
// text before it is not what was typed.
LineRead readLine(const Repl::Reader& reader, std::span<char> line, std::size_t& length) {
    const Repl::Piece first = readPiece(reader, line);
    if (!first.bytes) return LineRead::ended;
    length = *first.bytes;
    const bool full = length == line.size() - 1 && line[length - 1] != '\n';
    if (full) {
        std::array<char, Repl::kLineBytes> more{};
        Repl::Piece piece = readPiece(reader, more);
        if (piece.gaveUp) return LineRead::ended;
        if (piece.bytes && std::string_view(more.data(), *piece.bytes) != "\n") {
            while (*piece.bytes == 0 || more[*piece.bytes - 1] != '\n') {
                piece = readPiece(reader, more);
                if (!piece.bytes) {
                    sayTooLong();
                    return LineRead::ended;
                }
            }
            sayTooLong();
            return LineRead::dropped;
        }
    }
    if (std::memchr(line.data(), '\0', length) != nullptr) {
        tallow::warn(kChannel, "line holds a NUL byte; dropped whole");
        return LineRead::dropped;
    }
    return LineRead::line;
}

// Standard input as the REPL reads it. Not through stdio: a line stdio has buffered is invisible to a poll
// of the descriptor, and the wait at the prompt must look without blocking.
struct StdinBuffer {
    std::string pending;
    bool ended = false;

    // Bytes enough for one read: a line feed, a full read's worth or the end.
    bool lineReady(std::size_t capacity) const {
        return ended || pending.find('\n') != std::string::npos || pending.size() + 1 >= capacity;
    }

    // One read of the descriptor, waiting at most `milliseconds` for it to be readable; whether anything
    // (bytes or the end) came.
    bool fill(int milliseconds) {
        if (ended) return false;
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return false;
        std::array<char, 4096> chunk{};
        const ssize_t got = ready < 0 ? -1 : ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
        if (got <= 0) {
            ended = true;
            return true;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    }

    // As fgets: at most the buffer's size minus one bytes, up to and with the line feed; how many.
    std::optional<std::size_t> take(std::span<char> buffer) {
        if (pending.empty()) return std::nullopt;
        std::size_t n = 0;
        while (n + 1 < buffer.size() && n < pending.size()) {
            buffer[n] = pending[n];
            if (pending[n++] == '\n') break;
        }
        buffer[n] = '\0';
        pending.erase(0, n);
        return n;
    }
};

// Runs one command line: the fields it grants, kEnded when it ends the REPL, none when the prompt goes on.
std::optional<std::int64_t> runLine(Core* core, std::string_view line) {
    const psx::debug::CommandArgs args{line};
    if (args.size() == 0) return std::nullopt;
    const std::string_view verb = args.word(0);
    const std::optional<std::uint32_t> n = args.number(1);
    if (verb == "q" || verb == "quit" || verb == "end") return kEnded;
    if (verb == "run" && n) return *n;
    if (verb == "step") return n && *n != 0 ? *n : 1;
    const psx::debug::Reply reply = replyToLog;
    if (verb == "help") {
        if (core != nullptr) psx::debug::DebugCommands::help(*core, kReplVerbs, reply);
        return std::nullopt;
    }
    const bool ran = core != nullptr && core->game != nullptr && core->game->debugCommands.run(*core, args, reply);
    if (!ran) tallow::info(kChannel, "? {}", verb);
    return std::nullopt;
}

// Fields granted while the game is paused run as steps of the pause, which holds again after them, whether
// the line came at the prompt or while the game was held: else they would wait behind the pause.
void stepPausedGame(Core* core, std::int64_t fields) {
    if (fields <= 0 || core == nullptr || core->game == nullptr) return;
    DbgServer& server = core->game->dbgServer;
    if (server.paused) server.addSteps(static_cast<std::uint64_t>(fields));
}

StdinBuffer& stdinBuffer() {
    static StdinBuffer buffer;
    return buffer;
}

} // namespace

Repl::Piece Repl::waitStdinLine(std::span<char> buffer, const Idle& idle) {
    if (buffer.empty()) return {};
    StdinBuffer& in = stdinBuffer();
    // Between looks, one turn of whatever the wait must keep alive (the window).
    constexpr int kTurnMilliseconds = 15;
    while (!in.lineReady(buffer.size())) {
        if (in.fill(0)) continue;
        if (idle()) return {.bytes = std::nullopt, .gaveUp = true};
        in.fill(kTurnMilliseconds);
    }
    return {.bytes = in.take(buffer), .gaveUp = false};
}

bool Repl::stdinLineWaiting() {
    StdinBuffer& in = stdinBuffer();
    while (!in.lineReady(kLineBytes) && in.fill(0)) {
    }
    return in.lineReady(kLineBytes);
}

bool Repl::beforeStep(Core* core, unsigned frame, Reader reader) {
    if (stepsLeft < 0) return false;
    while (stepsLeft <= 0) {
        stepsLeft = read(core, frame, reader);
        if (stepsLeft < 0) return false;
        stepPausedGame(core, stepsLeft);
    }
    --stepsLeft;
    return true;
}

std::int64_t Repl::read(Core* core, unsigned frame, Reader reader) {
    tallow::info(kChannel, "frame={} ready", frame);
    std::array<char, kLineBytes> buffer{};
    for (;;) {
        std::size_t length = 0;
        const LineRead got = readLine(reader, buffer, length);
        if (got == LineRead::ended) return kEnded;
        if (got == LineRead::dropped) continue;
        if (const std::optional<std::int64_t> answer = runLine(core, std::string_view(buffer.data(), length)))
            return *answer;
    }
}

std::int64_t Repl::readWhilePaused(Core* core, Reader reader) {
    if (stepsLeft < 0) return kEnded;
    std::array<char, kLineBytes> buffer{};
    std::size_t length = 0;
    const LineRead got = readLine(reader, buffer, length);
    std::optional<std::int64_t> answer;
    if (got == LineRead::ended)
        answer = kEnded;
    else if (got == LineRead::line)
        answer = runLine(core, std::string_view(buffer.data(), length));
    if (!answer) return 0;
    if (*answer < 0) {
        stepsLeft = kEnded;
        return kEnded;
    }
    stepsLeft += *answer;
    stepPausedGame(core, *answer);
    return *answer;
}
