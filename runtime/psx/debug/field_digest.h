#pragma once
// The field digest: once per advance of the emulated display fields, a 64-bit digest of the whole main
// RAM with the field number, the clock and the interrupt and pad state, logged on channel "fielddigest"
// while that debug channel is on. Two runs of the same input that part ways show different digests from
// the first field they differ in, which is where a developer starts looking. One per Game; the clock calls
// it at the end of every advance of the display fields. Main thread only.
#include <cstdint>
#include <span>

class Game;

namespace psx::diag {

class FieldDigest {
public:
    // This system's own start value (not the FNV offset basis) and the 64-bit FNV prime.
    static constexpr std::uint64_t kStart = 0x14650FB0739D0383ull;
    static constexpr std::uint64_t kPrime = 0x100000001B3ull;

    // The digest over the bytes' whole little-endian 64-bit words, in order; a tail of fewer than 8 bytes
    // is left out.
    static std::uint64_t hashWords(std::span<const std::uint8_t> bytes);

    // Counts the advance (always) and, with the channel on, logs its line.
    void recordField(const Game& game);

    // The number of recordField calls so far: the number the next field is logged with.
    std::uint64_t fieldCount = 0;
};

} // namespace psx::diag
