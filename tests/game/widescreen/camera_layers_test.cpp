// The scroll layers under an offset view: parallax shifts per mode, the 16-bit camera wrap, and the
// repeat blocks of a layer.
#include "stage_fixture.h"

namespace kr::test {
namespace {

using camera_layers::layerShift;
using camera_layers::LoopBlocks;

TEST_F(StageTest, LayerShiftFollowsEachParallaxMode) {
    stage(1000, 0, 8000);
    // offset 10 from camera 1000 to 1010: the shift is the offset less what the layer's own scroll moves.
    struct Case {
        std::uint8_t mode;
        int shift;
    } cases[] = {{1, 10 - 5}, {4, 10 - 5}, {2, 0}, {3, 10 - 2}, {6, 10 - (5 + 2)}, {7, 10 - (10 + 2)},
                 {8, 10 - (10 + 5)}, {0, 10}, {5, 10}, {9, 10}, {255, 10}};
    for (const Case& c : cases) {
        layer(1, {true, c.mode, true, 0, 0, 31});
        EXPECT_EQ(layerShift(core(), 1, 10), c.shift) << "mode " << int(c.mode);
    }
    // Each part of a term shifts on its own, arithmetically: under mode 6 camera -1 scrolls
    // (-1 >> 1) + (-1 >> 2) = -2, not (-3 >> 2) = -1.
    camera(-1);
    layer(2, {true, 6, true, 0, 0, 31});
    EXPECT_EQ(layerShift(core(), 2, 1), 1 - 2 - 0);
}

TEST_F(StageTest, LayerShiftEdges) {
    stage(1000, 0, 8000);
    layer(1, {true, 2, true, 0, 0, 31});
    layer(2, {true, 2, false, 0, 0, 31});
    EXPECT_EQ(camera_layers::layerShifts(core(), 40), (std::array<std::int32_t, 3>{0, 0, 40}))
        << "layer 0 never shifts; a layer whose parallax is off moves with the offset";
    EXPECT_EQ(layerShift(core(), 1, 0), 0);
    EXPECT_EQ(layerShift(core(), 0, 99), 0);
    // The camera sum wraps in 16 bits: 32760 + 10 stands at -32766.
    camera(32760);
    EXPECT_EQ(layerShift(core(), 1, 10), 10 + 32760 - (-32766));
}

TEST_F(StageTest, LoopBlocksAndWrap) {
    stage(0, 0, 8000, 0, 8);
    layer(1, {true, 0, false, 0, 0, 7});
    EXPECT_FALSE(LoopBlocks(core(), 1).looping) << "covers blocks 0 to count - 1 exactly";
    layer(1, {true, 0, false, 0, 0, 6});
    EXPECT_TRUE(LoopBlocks(core(), 1).looping);
    layer(1, {true, 0, false, 0, 1, 7});
    EXPECT_TRUE(LoopBlocks(core(), 1).looping);

    layer(2, {true, 0, false, 0, 2, 3});
    const LoopBlocks blocks(core(), 2);
    EXPECT_EQ(blocks.first, 2);
    EXPECT_EQ(blocks.last, 3);
    struct Case {
        int column, wrapped;
    } cases[] = {{-1, 63}, {-16, 48}, {-17, 47}, {32, 32}, {63, 63}, {64, 32}, {80, 48}, {0, 32}, {15, 47}};
    for (const Case& c : cases)
        EXPECT_EQ(blocks.wrap(c.column), c.wrapped) << c.column;

    LoopBlocks backwards = blocks;
    backwards.first = 4;
    EXPECT_EQ(backwards.wrap(-1), -1) << "an empty range wraps nothing";
    layer(2, {true, 0, false, 0, 0, 7});
    EXPECT_EQ(LoopBlocks(core(), 2).wrap(200), 200) << "a layer that does not loop";
}

} // namespace
} // namespace kr::test
