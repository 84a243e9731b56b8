#pragma once
// The game's three scroll layers as the widened view sees them: how far a parallax layer must move on
// screen when the view is offset from the guest camera, and over which 256-pixel blocks a layer repeats.
// Reads guest RAM only. Game thread only.
#include <array>
#include <cstdint>

class Core;

namespace kr::camera_layers {

// The scroll record of layer L starts at kLayerRecords + kLayerRecordSize * L; layer 0 carries the camera.
inline constexpr std::uint32_t kLayerRecords = 0x801419b0;
inline constexpr std::uint32_t kLayerRecordSize = 84;
inline constexpr int kLayers = 3;
// Block count (256-pixel blocks) of the stage being played.
inline constexpr std::uint32_t kStageBlockCount = 0x80172224;

// Offsets inside a scroll record.
inline constexpr std::uint32_t kActive = 0x03;
inline constexpr std::uint32_t kParallaxMode = 0x04;
inline constexpr std::uint32_t kX = 0x0a;
inline constexpr std::uint32_t kCameraRightLimit = 0x1c; // layer 0 only: the largest camera x
inline constexpr std::uint32_t kCameraLeftLimit = 0x1e;  // layer 0 only: the smallest camera x
inline constexpr std::uint32_t kParallaxActive = 0x44;
inline constexpr std::uint32_t kCameraSpeed = 0x47; // layer 0 only
inline constexpr std::uint32_t kFirstBlock = 0x4d;
inline constexpr std::uint32_t kLastBlock = 0x4e;

constexpr std::uint32_t layerRecord(int layer) {
    return kLayerRecords + kLayerRecordSize * static_cast<std::uint32_t>(layer);
}

// The signed 16-bit x of the layer's record; for layer 0 the camera x.
std::int32_t layerX(Core& core, int layer);

// The screen shift layer `layer` needs when the view is offset by `offset` from the camera: 0 for layer 0
// (it moves with the camera) and for no offset; a parallax layer moves by the offset less what its own
// scroll would have moved had the camera stood `offset` further on.
int layerShift(Core& core, int layer, int offset);
// The shifts of layers 0, 1 and 2 (the first is always 0).
std::array<std::int32_t, kLayers> layerShifts(Core& core, int offset);

// The blocks over which a layer repeats. A layer that covers the stage's blocks exactly does not loop.
struct LoopBlocks {
    LoopBlocks(Core& core, int layer);

    // A 16-pixel column (16 to a block) folded into the repeat range; unchanged when the layer does not
    // loop, its range is empty (the last block before the first) or its column lies inside the range.
    int wrap(int column) const;

    std::int32_t first = 0;
    std::int32_t last = 0;
    bool looping = false;
};

} // namespace kr::camera_layers
