#pragma once
// The standard-input console. With ZENTRIX_REPL set, the title session asks the REPL before every step of
// its foreground session; while no granted field is left, the REPL prompts and reads command lines,
// running each through the shared verbs, until one grants fields ("run n", "step [n]") or ends the run
// ("q", "quit", "end" or the end of input). The wait at the prompt blocks the game thread with the
// watchdog suspended: the window and the debug console are not served while it waits (a console command
// waits for the next field's end), and lines are read only there, never while the game is paused.
//
// A line longer than the 255 bytes a read takes is dropped whole, with one warning, so that its tail
// never runs as a command of its own; so is a line that holds a NUL byte, whose text after the NUL is not
// what the command would see. Every byte counts as a byte of its line, a NUL included. Main thread only.
#include <cstddef>
#include <cstdint>
#include <span>

class Core;

class Repl {
public:
    // Reads one line into the buffer as fgets does (at most its size minus one bytes, the line feed kept,
    // NUL terminated, nothing written past the terminator); false at the end of input or on a read error.
    using Reader = bool (*)(std::span<char>);

    static constexpr std::size_t kLineBytes = 256;

    // Standard input through fgets.
    static bool readStdinLine(std::span<char> buffer);

    // The step gate: true lets the next field run; false asks the session to end, for good.
    bool beforeStep(Core* core, unsigned frame, Reader reader);
    // Prompts and runs command lines until one grants fields (the count) or ends the REPL (negative).
    std::int64_t read(Core* core, unsigned frame, Reader reader);

    // Fields still granted; negative once the REPL ended the run.
    std::int64_t stepsLeft = 0;
};
