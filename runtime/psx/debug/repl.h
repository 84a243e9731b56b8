#pragma once
// The standard-input console. With ZENTRIX_REPL set, the title session asks the REPL before every step of
// its foreground session; while no granted field is left, the REPL prompts and reads command lines,
// running each through the shared verbs, until one grants fields ("run n", "step [n]") or ends the run
// ("q", "quit", "end" or the end of input). The wait at the prompt holds the game thread with the
// watchdog suspended; the window is still served while it waits, so a close (or the console's quit) ends
// the run there as anywhere else. While the game is paused, lines already typed are read too, so that
// the REPL's quit ends a paused run; the rest of a long line is waited for as at the prompt, the window
// still served. A wait given up ends the REPL as the end of input does, but a line it cut is no line:
// nothing of it runs. Fields granted while the game is paused (at the prompt too) run as steps of the
// pause, which holds again after them. A line longer than the 255 characters a read takes is dropped
// whole, with one warning, so that its tail never runs as a command; so is a line that holds a NUL byte,
// which no command has. Every byte counts as a byte of its line, a NUL included. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

class Core;

class Repl {
public:
    // What one read gave: the bytes it read, which may hold NULs of their own; none at the end of input, on
    // a read error, or when the wait for them was given up, which `gaveUp` tells apart.
    struct Piece {
        std::optional<std::size_t> bytes;
        bool gaveUp = false;
    };
    // Reads one line into the buffer (at most its size minus one bytes, the line feed kept, NUL
    // terminated).
    using Reader = std::function<Piece(std::span<char>)>;
    // One turn of the wait for standard input while no line has come: true gives up the wait.
    using Idle = std::function<bool()>;

    static constexpr std::size_t kLineBytes = 256;

    // Standard input, read through its descriptor with a buffer of its own, so that whether a line is
    // waiting is known without blocking; turns of `idle` are taken while nothing has come.
    static Piece waitStdinLine(std::span<char> buffer, const Idle& idle);
    // Whether a read of standard input would not wait now: a whole line (or a full read's worth, or the end
    // of input) has come. Takes what the descriptor holds without waiting.
    static bool stdinLineWaiting();

    // The step gate: true lets the next field run; false asks the session to end, for good.
    bool beforeStep(Core* core, unsigned frame, Reader reader);
    // Prompts and runs command lines until one grants fields (the count) or ends the REPL (negative).
    std::int64_t read(Core* core, unsigned frame, Reader reader);
    // One command line while the game is paused: runs it as the prompt does. The fields it grants (also
    // added to the granted ones and to the pause's steps), 0 for a line that grants none, negative once it
    // ended the REPL.
    std::int64_t readWhilePaused(Core* core, Reader reader);

    // Fields still granted; negative once the REPL ended the run.
    std::int64_t stepsLeft = 0;
};
