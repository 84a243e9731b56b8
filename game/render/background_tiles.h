#pragma once
// The background layers' tiles in the margins of a widened picture. The game draws each of its three
// background layers as rows of 16x16 tiles over its 320 pixels and links the tile packets into its
// ordering table in buckets that share a texture page. After the game has drawn a layer, the further tile
// columns the margins need are read from the game's own tile map and built as textured sprites, one list
// per bucket; after the game has spliced the layer's buckets into the ordering table, the sprites are
// handed to the GPU device's host packets so that each bucket's margin sprites are drawn right after its
// own tiles, under its texture page; a bucket the game left out sends its draw-mode words ahead of its
// sprites. The same pass moves every tile packet of a shifted layer by the layer's shift. Guest memory is
// never written.
//
// The batch carrying one layer's sprites from its drawing to its splice lives in the title session.
// Game thread only.
#include "psx/present/frame_record.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class Core;

namespace kr::background {

// The game's data the margins read.
inline constexpr std::uint32_t kDisplayBuffer = 0x80142f80; // its ordering table is 12 words at +112
inline constexpr std::uint32_t kOrderingTable = 112;
inline constexpr std::uint32_t kTableKey = 156;
inline constexpr std::uint32_t kBufferIndex = 0x1f800000;
inline constexpr std::uint32_t kBlockMap = 0x1f800004;
inline constexpr std::uint32_t kBlockData = 0x1f800008;
inline constexpr std::uint32_t kDescriptors = 0x1f80000c;
inline constexpr std::uint32_t kTileArenaCursor = 0x1f800108;
inline constexpr std::uint32_t kLinkedCount = 0x1f80011c;
inline constexpr std::uint32_t kLayerRecords = 0x801419b0;
inline constexpr std::uint32_t kLayerRecordSize = 84;
inline constexpr std::uint32_t kScrollX = 0x0a, kScrollY = 0x0e;
inline constexpr std::uint32_t kFirstSlot = 0x4a, kSecondSlot = 0x4b;
inline constexpr std::uint32_t kLastBlockColumn = 0x4e, kLastBlockRow = 0x50;
inline constexpr std::uint32_t kBlocksPerRow = 0x80172224;
inline constexpr std::uint32_t kLayerMapBytes = 0x8013bd48;
inline constexpr std::uint32_t kBucketWords = 0x8013e2f0; // + 192 x buffer + 32 x group + 4 x bucket
inline constexpr std::uint32_t kBucketTails = 0x8013bd50; // the same indexing
inline constexpr std::uint32_t kBucketHeads = 0x80171eb0; // + 384 x buffer + 64 x group + 8 x bucket
inline constexpr std::uint32_t kTilePacketBytes = 16;

inline constexpr int kLayers = 3;
inline constexpr int kBuckets = 8;
inline constexpr std::size_t kLists = 16;
inline constexpr std::size_t kReservedWords = 1008;

// A 16x16 textured sprite of a tile cell: command, vertex, texture (no tag word).
std::array<std::uint32_t, 3> marginSprite(std::uint16_t cell, std::uint32_t descriptor, int x, int y);

// One layer's margin sprites between its drawing and its splice.
class MarginBatch {
public:
    // Idle, with the lists' storage reserved.
    MarginBatch();
    MarginBatch(const MarginBatch&) = delete;
    MarginBatch& operator=(const MarginBatch&) = delete;

    // The layer's sprites become pending; refused (one error line, then abort) while any layer's are.
    void begin(int layer);
    // Idle again, the lists emptied with their storage kept.
    void end();

    // The layer whose sprites are pending; -1 when none.
    std::int32_t layer = -1;
    // List bucket + 8 x (cell bit 15): the sprites' words, three per sprite.
    std::array<std::vector<std::uint32_t>, kLists> lists;
    // The splice's runs of left-out buckets (draw-mode words, then sprites); emptied at each splice, its
    // storage kept.
    std::vector<std::uint32_t> runWords;
};

struct LayerPass {
    std::int32_t layer = 0;
    // The tile arena's cursor before the game's drawing routine ran.
    std::uint32_t packetStart = 0;
};

// The widened picture as one layer's drawing sees it.
struct WideBackground {
    // The tile packets the game just built moved by the layer's shift; the margin sprites collected.
    // A layer outside 0 to 2, or a tile whose bucket is past 7, is refused.
    void drawLayer(Core& core, const LayerPass& pass, MarginBatch& batch) const;
    // The margins the layer's tiles must reach: (left + shift, right - shift).
    psx::present::HorizontalMargins layerMargins(int layer) const;

    psx::present::HorizontalMargins margins{};
    std::array<std::int32_t, kLayers> shifts{};
};

// The further 16-pixel columns (left, right) the margins need beside the game's 21.
std::pair<int, int> marginColumns(int scroll, psx::present::HorizontalMargins margins);

// The layer's two ordering-table entries and the packets they led to before the game's splice.
struct SpliceSlots {
    std::array<std::uint32_t, 2> nodes{};
    std::array<std::uint32_t, 2> links{};
};
SpliceSlots spliceSlots(Core& core, int layer);

// After the game's splice: the pending sprites of the layer handed to the host packets, the batch idle;
// nothing when no sprites of this layer are pending. A linked bucket whose tail does not lead where the
// splice expects is refused.
void spliceMargins(Core& core, int layer, const SpliceSlots& slots, MarginBatch& batch);

} // namespace kr::background
