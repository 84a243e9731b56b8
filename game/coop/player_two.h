#pragma once
// Player two's copy of the one player the game keeps. The game holds exactly one player character, in ten
// fixed guest blocks; co-op keeps player two's bytes of those blocks here and swaps them with the guest's
// whenever player two must act, be drawn or be hit, so that the game's own routines run for it. Emulation
// thread only.
#include <array>
#include <cstdint>
#include <vector>

class Core;

namespace kr::coop {

struct PlayerBlock {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// The blocks of one player, in the order their bytes follow each other in PlayerTwo::body: the player
// object first.
inline constexpr std::array<PlayerBlock, 10> kPlayerBlocks{{
    {0x801418C8, 228}, // the player object
    {0x80175D58, 228},
    {0x801406F8, 2496}, // 16 objects of 156 bytes
    {0x80141AB0, 288},  // 3 objects of 96 bytes
    {0x8013E470, 160},  // 2 objects of 80 bytes
    {0x80173A30, 176},
    {0x80172203, 1}, // the character number
    {0x80172205, 1},
    {0x80172209, 16},
    {0x80172220, 1},
}};
inline constexpr std::uint32_t kPlayerBytes = 3595;

class PlayerTwo {
public:
    // Offsets into body of the player object's fields co-op reads.
    static constexpr std::uint32_t kActive = 0;
    static constexpr std::uint32_t kDrawn = 3;
    static constexpr std::uint32_t kState = 4;
    static constexpr std::uint32_t kSubState = 5;
    static constexpr std::uint32_t kX = 10; // the integer half of the 16.16 x word at 8
    static constexpr std::uint32_t kY = 14;
    static constexpr std::uint32_t kAnimation = 71;
    static constexpr std::uint32_t kLife = 92; // bits 0-6; bit 7 is not co-op's

    PlayerTwo();

    // Swaps body with the guest's blocks; twice in a row restores both sides.
    void exchange(Core& core);
    void clear();
    std::uint8_t body8(std::uint32_t offset) const;
    std::uint16_t body16(std::uint32_t offset) const;
    std::int16_t x() const { return static_cast<std::int16_t>(body16(kX)); }
    std::int16_t y() const { return static_cast<std::int16_t>(body16(kY)); }
    void setLife(std::uint8_t value);
    bool alive() const;

    std::vector<std::uint8_t> body;
};

} // namespace kr::coop
