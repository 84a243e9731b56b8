#pragma once
// The standard-input console. With ZENTRIX_REPL set, the title session asks the REPL before every step of
// its foreground session; while no granted field is left, the REPL prompts and reads command lines,
// running each through the shared verbs, until one grants fields ("run n", "step [n]") or ends the run
// ("q", "quit", "end" or the end of input). The wait at the prompt blocks the game thread with the
// watchdog suspended. A line longer than the 255 characters a read takes is dropped whole, with one
// warning, so that its tail never runs as a command. Main thread only.
#include <cstddef>
#include <cstdint>
#include <span>

class Core;

class Repl {
public:
    // Reads one line into the buffer (at most its size minus one characters, the line feed kept, NUL
    // terminated); false at the end of input or on a read error.
    using Reader = bool (*)(std::span<char>);

    static constexpr std::size_t kLineBytes = 256;

    static bool readStdinLine(std::span<char> buffer);

    // The step gate: true lets the next field run; false asks the session to end, for good.
    bool beforeStep(Core* core, unsigned frame, Reader reader);
    // Prompts and runs command lines until one grants fields (the count) or ends the REPL (negative).
    std::int64_t read(Core* core, unsigned frame, Reader reader);

    // Fields still granted; negative once the REPL ended the run.
    std::int64_t stepsLeft = 0;
};
