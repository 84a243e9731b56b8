#include "psx/debug/field_digest.h"

#include "psx/game/game.h"
#include "tallow/log.h"

#include <cstring>

namespace psx::diag {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = w << 8 | p[i];
    return w;
}

// Four words a turn: the chain of multiplies is serial, but the loads and the loop overhead are not.
std::uint64_t digest(const std::uint8_t* bytes, std::size_t words) {
    std::uint64_t value = FieldDigest::kStart;
    // The tail is counted on its own (at most three words): a tail loop that carries on from the main
    // loop's index reads to GCC as one that may run past the buffer, and -O3 warns.
    const std::size_t tail = words % 4;
    const std::uint8_t* p = bytes;
    for (const std::uint8_t* end = bytes + (words - tail) * 8; p != end; p += 32) {
        value = (value ^ load64(p)) * FieldDigest::kPrime;
        value = (value ^ load64(p + 8)) * FieldDigest::kPrime;
        value = (value ^ load64(p + 16)) * FieldDigest::kPrime;
        value = (value ^ load64(p + 24)) * FieldDigest::kPrime;
    }
    for (std::size_t i = 0; i < tail; ++i, p += 8) value = (value ^ load64(p)) * FieldDigest::kPrime;
    return value;
}

} // namespace

std::uint64_t FieldDigest::hashWords(std::span<const std::uint8_t> bytes) {
    return digest(bytes.data(), bytes.size() / 8);
}

void FieldDigest::recordField(const Game& game) {
    const std::uint64_t field = fieldCount++;
    if (!tallow::channel_on("fielddigest")) return;
    const std::uint64_t ram = digest(game.core.ram, kRamSize / 8);
    tallow::info("fielddigest", "field={} ticks={} boundary={} ram={:016x} i_stat={:x} i_mask={:x} pad={:04x}", field,
                 game.timing.emulatedCpuTicks(), game.timing.displayBoundaryTicks(), ram, game.hle.I_STAT,
                 game.hle.I_MASK, game.pad.liveMask);
}

} // namespace psx::diag
