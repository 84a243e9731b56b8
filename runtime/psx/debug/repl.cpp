#include "psx/debug/repl.h"

#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "tallow/log.h"

#include <array>
#include <cstdio>
#include <cstring>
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
    tallow::tell(kChannel, "{}", text);
}

// One read of the reader with the watchdog suspended; the piece's length, or none at the end of input.
bool readPiece(Repl::Reader reader, std::span<char> buffer, std::size_t& length) {
    buffer[0] = '\0';
    bool ok = false;
    {
        const psx::platform::WatchdogSuspension suspension;
        ok = reader(buffer);
    }
    buffer[buffer.size() - 1] = '\0';
    length = std::strlen(buffer.data());
    return ok;
}

enum class LineRead { line, dropped, ended };

// Reads a whole line. A read that fills the buffer without a line feed is followed by one more: a lone line
// feed (or the end of input) completes a line of exactly 255 characters; anything else makes the line too
// long, and it is read on to its end and dropped.
LineRead readLine(Repl::Reader reader, std::span<char> line) {
    std::size_t length = 0;
    if (!readPiece(reader, line, length)) return LineRead::ended;
    const bool full = length == line.size() - 1 && line[length - 1] != '\n';
    if (!full) return LineRead::line;
    std::array<char, Repl::kLineBytes> more{};
    std::size_t moreLength = 0;
    if (!readPiece(reader, more, moreLength)) return LineRead::line;
    if (std::string_view(more.data(), moreLength) == "\n") return LineRead::line;
    while (moreLength == 0 || more[moreLength - 1] != '\n') {
        if (!readPiece(reader, more, moreLength)) {
            tallow::warn(kChannel, "line too long: over {} characters; dropped whole", Repl::kLineBytes - 1);
            return LineRead::ended;
        }
    }
    tallow::warn(kChannel, "line too long: over {} characters; dropped whole", Repl::kLineBytes - 1);
    return LineRead::dropped;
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
    tallow::tell(kChannel, "frame={} ready", frame);
    std::array<char, kLineBytes> buffer{};
    for (;;) {
        const LineRead got = readLine(reader, buffer);
        if (got == LineRead::ended) return kEnded;
        if (got == LineRead::dropped) continue;
        const psx::debug::CommandArgs args(std::string_view(buffer.data()));
        if (args.size() == 0) continue;
        const std::string_view verb = args.word(0);
        const std::optional<std::uint32_t> n = args.number(1);
        if (verb == "q" || verb == "quit" || verb == "end") return kEnded;
        if (verb == "run" && n) return *n;
        if (verb == "step") return n && *n != 0 ? *n : 1;
        const psx::debug::Reply reply = replyToLog;
        if (verb == "help") {
            if (core != nullptr) psx::debug::DebugCommands::help(*core, kReplVerbs, reply);
            continue;
        }
        const bool ran = core != nullptr && core->game != nullptr && core->game->debugCommands.run(*core, args, reply);
        if (!ran) tallow::tell(kChannel, "? {}", verb);
    }
}
