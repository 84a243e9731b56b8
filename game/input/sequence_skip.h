#pragma once
// Holding Start skips through the game's briefing: while the briefing-skip setting is on, the briefing is
// shown and Start stays held, every fourth pad read, starting with the first, gets button 0x0040 added to
// the game's own pad words, as if the player pressed it again and again; one the player already held at
// the previous read gets no fresh press. Works on the words the game's pad routine has just computed and
// changes nothing else. The state lives in the title session. Game thread only.
#include <cstdint>

class Core;

namespace kr::sequence_skip {

// The game's mode and sub-mode bytes; the briefing is mode 3, sub-mode 9.
inline constexpr std::uint32_t kMode = 0x801721c0;
inline constexpr std::uint32_t kSubMode = 0x801721c1;
inline constexpr std::uint8_t kBriefingMode = 3;
inline constexpr std::uint8_t kBriefingSubMode = 9;
// The game's pad words: held now, held at the previous read, pressed (held now and not before).
inline constexpr std::uint32_t kHeld = 0x80166c08;
inline constexpr std::uint32_t kPrevious = 0x80166c0a;
inline constexpr std::uint32_t kPressed = 0x80166c0c;
inline constexpr std::uint16_t kStart = 0x0800;
inline constexpr std::uint16_t kAdvance = 0x0040;

struct SequenceSkip {
    // The briefing is on screen (the sub-mode is read only when the mode matches).
    static bool inBriefing(Core& core);
    // After the game's pad routine: counts the reads with Start held in the briefing and adds the advance
    // button on every fourth, starting with the first.
    void afterPadRoute(Core& core);

    // Consecutive pad reads with Start held during the briefing.
    std::int32_t heldCount = 0;
};

} // namespace kr::sequence_skip
