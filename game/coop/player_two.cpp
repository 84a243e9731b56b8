/*
 * Keeps player two's bytes of the game's player blocks in one flat buffer and trades them with
 * guest memory. After one exchange body holds player one's bytes, so the accessors and setLife
 * then act on player one until a second call.
 */
#include "coop/player_two.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"

#include <algorithm>
#include <span>

namespace kr::coop {

// A block added or resized without changing kPlayerBytes would make exchange run past body or
// leave a tail unused.
static_assert([] {
    std::uint32_t total = 0;
    for (const PlayerBlock& b : kPlayerBlocks)
        total += b.size;
    return total;
}() == kPlayerBytes);

PlayerTwo::PlayerTwo() : body(kPlayerBytes, 0) {}

void PlayerTwo::exchange(Core& core) {
    std::array<std::uint8_t, 2496> scratch{}; // the largest block
    std::uint32_t offset = 0;
    for (const PlayerBlock& block : kPlayerBlocks) {
        const std::span<std::uint8_t> guest(scratch.data(), block.size);
        const std::span<std::uint8_t> mine(body.data() + offset, block.size);
        core.readBytes(block.address, guest);
        core.mem_write(block.address, mine, psx::cpu::ExecutableWriteSource::native);
        std::copy(guest.begin(), guest.end(), mine.begin());
        offset += block.size;
    }
}

void PlayerTwo::clear() {
    std::fill(body.begin(), body.end(), 0);
}

std::uint8_t PlayerTwo::body8(std::uint32_t offset) const {
    return body[offset];
}

std::uint16_t PlayerTwo::body16(std::uint32_t offset) const {
    return static_cast<std::uint16_t>(body[offset] | body[offset + 1] << 8);
}

// Keeps the stored bit 7 and drops the value's own: 0x85 sets a life of 5.
void PlayerTwo::setLife(std::uint8_t value) {
    body[kLife] = static_cast<std::uint8_t>((value & 0x7F) | (body[kLife] & 0x80));
}

// Needs all three: an active object, life left without counting bit 7, and state 0 or 1.
bool PlayerTwo::alive() const {
    return body[kActive] != 0 && (body[kLife] & 0x7F) != 0 && body[kState] < 2;
}

} // namespace kr::coop
