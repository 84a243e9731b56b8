#pragma once
// The console kernel's small C library, table A of the BIOS. The string, memory, character and random
// routines are leaves: they touch only guest registers and guest memory, through the machine's accessors
// (a copy or fill of a whole RAM or scratchpad span as one block store, with the bytes the byte-by-byte
// loop leaves), and their writes invalidate translated code as guest stores do. The formatted print
// and the text-line output end on the host log (channel "guest", debug level).
//
// Routines that scan guest text (for its NUL, its digits or its blanks) stop after kGuestTextLimit bytes,
// but for strncpy, which goes as far as its count, and the formatted print, which reads its format until
// the NUL or a full line. A text with no end anywhere in RAM would otherwise run on through RAM's mirrors,
// which only repeat the bytes already read, into the unmapped addresses past them, whose read ends the
// process.
#include <cstdint>
#include <string>

class Core;

namespace psx::hle {

// A leaf routine: the machine and a0, a1, a2 of the call; writes its result to v0.
using LeafRoutine = void (*)(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2);

// The routine of A number `number` (0x10 to 0x30 have slots), or null.
LeafRoutine libcLeaf(std::uint32_t number);

// The guest word rand and srand keep their seed in; set to 1 when the Game is wired.
inline constexpr std::uint32_t kRandSeedAddress = 0x80009010;
// At most this many bytes of a text are scanned (the size of main RAM).
inline constexpr std::uint32_t kGuestTextLimit = 0x200000;

enum class CopyOrder : std::uint8_t {
    forward,     // ascending addresses
    overlapSafe, // descending when the destination lies above the source
};

// Copies count bytes of guest memory; a count of 0 copies nothing.
void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count, CopyOrder order);

// Writes count copies of the byte from destination on.
void guestFill(Core& core, std::uint32_t destination, std::uint8_t value, std::uint32_t count);

// A0:0x13: writes ra, sp, fp, s0 to s7 and gp as 12 little-endian words at the buffer.
void saveJmpBuf(Core* core, std::uint32_t buffer);

// A0:0x3F: the text of the guest printf at a0 with its variadic arguments in a1 to a3 and on the stack
// from sp + 16, at most 1023 characters.
std::string formatGuestPrint(Core& core);
// B0:0x3F: the text line at a0, at most 511 characters.
std::string readGuestLine(Core& core);
// Drops one trailing newline and logs the text at debug level on channel "guest".
void logGuestLine(std::string text);

} // namespace psx::hle
