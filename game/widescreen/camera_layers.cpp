/*
 * Computes from the guest's scroll records how far each layer shifts on screen when the view
 * leaves the camera, and folds tile columns into a layer's repeating blocks. layerShift compares
 * the layer's scroll at the camera with its scroll at the offset position. LoopBlocks reads its
 * range once, when constructed, and wrap works from that copy.
 */
#include "widescreen/camera_layers.h"

#include "psx/core/core.h"

#include <optional>

namespace kr::camera_layers {

namespace {

// What a parallax mode scrolls for a camera x; nothing for the modes that do not follow the camera.
std::optional<std::int32_t> cameraTerm(std::uint8_t mode, std::int32_t x) {
    // The shifts round down, also below zero: -3 >> 1 is -2. Mode 6 rounds each part separately,
    // so 10 gives 5 + 2 = 7.
    switch (mode) {
    case 1:
    case 4: return x >> 1;
    case 2: return x;
    case 3: return x >> 2;
    case 6: return (x >> 1) + (x >> 2);
    case 7: return x + (x >> 2);
    case 8: return x + (x >> 1);
    default: return std::nullopt;
    }
}

} // namespace

std::int32_t layerX(Core& core, int layer) {
    return static_cast<std::int16_t>(core.mem_r16(layerRecord(layer) + kX));
}

int layerShift(Core& core, int layer, int offset) {
    if (layer <= 0 || offset == 0) return 0;
    const std::int32_t camera = layerX(core, 0);
    const std::uint32_t record = layerRecord(layer);
    const std::uint8_t mode = core.mem_r8(record + kParallaxMode);
    const bool parallax = core.mem_r8(record + kParallaxActive) != 0;
    const std::optional<std::int32_t> here = cameraTerm(mode, camera);
    if (!here || !parallax) return offset;
    // The camera the offset view stands at, as the game's 16-bit scroll would hold it.
    const std::int32_t moved = static_cast<std::int16_t>(static_cast<std::uint16_t>(camera + offset));
    // Mode 1, camera 100, offset 20: 20 + 50 - 60 = 10. The second term has a value whenever the
    // first does, since only the mode decides that.
    return offset + *here - *cameraTerm(mode, moved);
}

std::array<std::int32_t, kLayers> layerShifts(Core& core, int offset) {
    return {layerShift(core, 0, offset), layerShift(core, 1, offset), layerShift(core, 2, offset)};
}

LoopBlocks::LoopBlocks(Core& core, int layer) {
    const std::uint32_t record = layerRecord(layer);
    first = core.mem_r8(record + kFirstBlock);
    last = core.mem_r8(record + kLastBlock);
    looping = first != 0 || last + 1 != static_cast<std::int32_t>(core.mem_r8(kStageBlockCount));
}

int LoopBlocks::wrap(int column) const {
    if (!looping || last < first) return column;
    // Division rounded down, so columns -1 to -16 are block -1 and -17 is block -2.
    const int block = column >= 0 ? column / 16 : -((15 - column) / 16);
    if (block >= first && block <= last) return column;
    const int count = last - first + 1;
    int into = (block - first) % count;
    if (into < 0) into += count;
    // Moves by whole blocks, keeping the column's place within its block: with blocks 2 to 4,
    // column 85 (block 5) becomes 37 (block 2).
    return column + 16 * (first + into - block);
}

} // namespace kr::camera_layers
