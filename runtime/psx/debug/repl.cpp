#include "psx/debug/repl.h"

#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <cstdio>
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

// One read of the reader with the watchdog suspended; the bytes it read, none at the end of input. The
// reader says nothing of a length, and a NUL is a byte of the line like any other, so the buffer is
// filled with line feeds first: the bytes read hold a line feed at most as their last byte, and only line
// feeds follow the terminator, which is therefore the last NUL of the buffer.
std::optional<std::size_t> readPiece(Repl::Reader reader, std::span<char> buffer) {
    std::fill(buffer.begin(), buffer.end(), '\n');
    bool ok = false;
    {
        const psx::platform::WatchdogSuspension suspension;
        ok = reader(buffer);
    }
    if (!ok) return std::nullopt;
    std::size_t length = buffer.size() - 1;
    while (length > 0 && buffer[length] != '\0')
        --length;
    buffer[length] = '\0';
    return length;
}

enum class LineRead { line, dropped, ended };

void sayTooLong() {
    tallow::warn(kChannel, "line too long: over {} characters; dropped whole", Repl::kLineBytes - 1);
}

// Reads a whole line and gives its length. A read that fills the buffer without a line feed is followed by
// one more: a lone line feed (or the end of input) completes a line of exactly 255 bytes; anything else
// makes the line too long, and it is read on to its end and dropped. A line that holds a NUL is dropped
// too: no command has one, and the text before it is not what was typed.
LineRead readLine(Repl::Reader reader, std::span<char> line, std::size_t& length) {
    const std::optional<std::size_t> first = readPiece(reader, line);
    if (!first) return LineRead::ended;
    length = *first;
    const bool full = length == line.size() - 1 && line[length - 1] != '\n';
    if (full) {
        std::array<char, Repl::kLineBytes> more{};
        std::optional<std::size_t> piece = readPiece(reader, more);
        if (piece && std::string_view(more.data(), *piece) != "\n") {
            while (*piece == 0 || more[*piece - 1] != '\n') {
                piece = readPiece(reader, more);
                if (!piece) {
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

} // namespace

bool Repl::readStdinLine(std::span<char> buffer) {
    if (buffer.empty()) return false;
    return std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) != nullptr;
}

bool Repl::beforeStep(Core* core, unsigned frame, Reader reader) {
    if (stepsLeft < 0) return false;
    while (stepsLeft <= 0) {
        stepsLeft = read(core, frame, reader);
        if (stepsLeft < 0) return false;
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
