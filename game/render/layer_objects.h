#pragma once
// Objects of shifted background layers follow their layer: after the game draws such an object, the
// packets it built (in arena 0, 40 bytes each) are moved by the layer's horizontal shift through host
// packets. Four of the game's drawing routines are wrapped. Game thread only.
#include <cstdint>

class Core;

namespace kr::layer_objects {

inline constexpr std::uint32_t kSpriteBuilder = 0x80024334;
inline constexpr std::uint32_t kArmorPart = 0x8002588c;
inline constexpr std::uint32_t kQuadDraw = 0x80024920;
inline constexpr std::uint32_t kQuadDrawFlagged = 0x80024b9c;
// A sprite-builder object's frame list and its index into it; a list entry of 0 draws nothing.
inline constexpr std::uint32_t kFrameList = 60;
inline constexpr std::uint32_t kFrameIndex = 71;
inline constexpr std::uint32_t kObjectPacketBytes = 40;

// The native routines.
void spriteBuilder(Core* core);
void armorPart(Core* core);
void quadDraw(Core* core);
void quadDrawFlagged(Core* core);

// Installs the four as "layer_objects::spriteBuilder", "layer_objects::armorPart", "layer_objects::quadDraw"
// and "layer_objects::quadDrawFlagged".
void registerOverrides(Core& core);

} // namespace kr::layer_objects
