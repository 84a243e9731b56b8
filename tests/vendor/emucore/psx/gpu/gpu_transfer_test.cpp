// VRAM fill, copy and the CPU transfers with their wrapping and mask bits; the draw-mode registers and the
// texture page.
#include "gpu_test_support.h"

namespace gpu_test {
namespace {

using TransferTest = GpuFixture;

struct FillCase {
    const char* name;
    uint32_t x, y, width, height;
    uint32_t firstColumn; // columns filled: firstColumn, counting `columns`, wrapping at 1024
    uint32_t columns;
    uint32_t firstRow;
    uint32_t rows;
};

class FillTest : public GpuFixture, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillTest, CoversItsRoundedRectangleWithWrap) {
    const FillCase c = GetParam();
    const int32_t budget = GPU.DrawTimeAvail;
    gp0({0x02000000 | 0x00F8F808, xy(c.x, c.y), xy(c.width, c.height)});
    const uint16_t colour = 0x01 | 0x1F << 5 | 0x1F << 10; // red 0x08 -> 1, green and blue 0xF8 -> 31
    uint32_t filled = 0;
    for (uint32_t y = 0; y < 512; ++y) {
        for (uint32_t x = 0; x < 1024; ++x) {
            if (vram(x, y) == 0) continue;
            ++filled;
            ASSERT_EQ(vram(x, y), colour);
            ASSERT_LT((x - c.firstColumn) & 1023, c.columns) << c.name << " column " << x;
            ASSERT_LT((y - c.firstRow) & 511, c.rows) << c.name << " row " << y;
        }
    }
    EXPECT_EQ(filled, c.columns * c.rows) << c.name;
    EXPECT_EQ(budget - GPU.DrawTimeAvail, 2 + 46 + static_cast<int32_t>(c.rows * ((c.columns >> 3) + 9)))
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fills, FillTest,
                         ::testing::Values(FillCase{"width 1 fills 16", 0, 0, 1, 1, 0, 16, 0, 1},
                                           FillCase{"x 1000 starts at 992", 1000, 3, 16, 2, 992, 16, 3, 2},
                                           FillCase{"wraps at 1024", 1000, 0, 64, 1, 992, 64, 0, 1},
                                           FillCase{"wraps at 512", 0, 510, 16, 4, 0, 16, 510, 4},
                                           FillCase{"height 0 fills nothing", 0, 0, 16, 0, 0, 16, 0, 0},
                                           FillCase{"width 0 fills nothing", 0, 0, 0, 3, 0, 0, 0, 3}));

TEST_F(TransferTest, FillIgnoresMaskSettingsAndDrawingArea) {
    gp0({0xE6000003, 0xE3000000, 0xE4000000}); // set and check the mask; a drawing area of one pixel
    vram(0, 0) = 0x8000;
    gp0({0x02FFFFFF, xy(0, 0), xy(16, 1)});
    EXPECT_EQ(vram(0, 0), 0x7FFF);
    EXPECT_EQ(vram(15, 0), 0x7FFF);
}

TEST_F(TransferTest, FillSkipsTheDisplayedFieldsRowsInInterlacedDisplay) {
    gp1(0x08000024);           // interlaced 480-line
    gp1(0x05000000 | 1 << 10); // display start row 1: odd rows are shown (field_ram_readout 0)
    const int32_t budget = GPU.DrawTimeAvail;
    gp0({0x02FFFFFF, xy(0, 0), xy(16, 4)});
    for (uint32_t y = 0; y < 4; ++y)
        EXPECT_EQ(vram(0, y), (y & 1) == 1 ? 0 : 0x7FFF) << y;
    EXPECT_EQ(budget - GPU.DrawTimeAvail, 2 + 46 + 2 * 11);
    gp0(0xE1000400); // dfe set: every row
    gp0({0x02FFFFFF, xy(0, 8), xy(16, 2)});
    EXPECT_EQ(vram(0, 9), 0x7FFF);
}

TEST_F(TransferTest, CopyOfSizeZeroCopiesAllOfVramAtTwoUnitsPerPixel) {
    vram(0, 0) = 0x4321;
    const int32_t budget = GPU.DrawTimeAvail;
    gp0({0x80000000, xy(0, 0), xy(1, 1), xy(0, 0)});
    EXPECT_EQ(budget - GPU.DrawTimeAvail, 2 + 1048576);
    EXPECT_EQ(vram(1, 1), 0x4321);
}

TEST_F(TransferTest, CopyWrapsSourceAndDestination) {
    vram(1023, 511) = 1;
    vram(0, 511) = 2;
    vram(1023, 0) = 3;
    vram(0, 0) = 4;
    gp0({0x80000000, xy(1023, 511), xy(1023, 255), xy(2, 2)});
    EXPECT_EQ(vram(1023, 255), 1);
    EXPECT_EQ(vram(0, 255), 2);
    EXPECT_EQ(vram(1023, 256), 3);
    EXPECT_EQ(vram(0, 256), 4);
}

TEST_F(TransferTest, CopyReadsEachChunkBeforeWritingIt) {
    for (uint32_t x = 0; x < 300; ++x)
        vram(x, 0) = static_cast<uint16_t>(x + 1);
    gp0({0x80000000, xy(0, 0), xy(1, 0), xy(300, 1)});
    // Within a chunk of 128 the source is read whole first; the next chunk reads what the previous wrote.
    for (uint32_t x = 1; x <= 128; ++x)
        ASSERT_EQ(vram(x, 0), x) << x;
    EXPECT_EQ(vram(129, 0), 128); // chunk 2 starts at source column 128, written by chunk 1 with 128
    EXPECT_EQ(vram(0, 0), 1);
}

TEST_F(TransferTest, CopyHonoursMaskBits) {
    vram(0, 0) = 0x0011;
    vram(1, 0) = 0x0022;
    vram(10, 0) = 0x8000;
    gp0(0xE6000003);
    gp0({0x80000000, xy(0, 0), xy(10, 0), xy(2, 1)});
    EXPECT_EQ(vram(10, 0), 0x8000); // masked destination kept
    EXPECT_EQ(vram(11, 0), 0x8022); // written with the set bit
    EXPECT_EQ(GPU.TexCache[0].Tag, 0xFFFFFFFFu);
}

TEST_F(TransferTest, UploadOfThreeByOneEndsInTheSecondWord) {
    gp0({0xA0000000, xy(5, 6), xy(3, 1), 0x00020001, 0x00040003});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(vram(5, 6), 1);
    EXPECT_EQ(vram(6, 6), 2);
    EXPECT_EQ(vram(7, 6), 3);
    EXPECT_EQ(vram(8, 6), 0); // the high half is ignored
    gp0(0xE3000000 | 9);
    EXPECT_EQ(GPU.ClipX0, 9); // the next word is a command again
}

TEST_F(TransferTest, UploadWrapsAtTheVramEdges) {
    upload(1022, 511, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(vram(1022, 511), 1);
    EXPECT_EQ(vram(1023, 511), 2);
    EXPECT_EQ(vram(0, 511), 3);
    EXPECT_EQ(vram(1, 511), 4);
    EXPECT_EQ(vram(1022, 0), 5);
    EXPECT_EQ(vram(1, 0), 8);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
}

TEST_F(TransferTest, UploadSizeZeroMeansTheWholeAxis) {
    gp0({0xA0000000, xy(0, 0), xy(0, 0)});
    EXPECT_EQ(GPU.FBRW_W, 1024u);
    EXPECT_EQ(GPU.FBRW_H, 512u);
    EXPECT_EQ(GPU.InCmd, kInCmdVramWrite);
    EXPECT_EQ(GPU.InCmd_CC, 0xA0);
}

TEST_F(TransferTest, UploadHonoursMaskBits) {
    vram(0, 0) = 0x8001;
    gp0(0xE6000003);
    upload(0, 0, 2, 1, {0x0005, 0x0006});
    EXPECT_EQ(vram(0, 0), 0x8001);
    EXPECT_EQ(vram(1, 0), 0x8006);
}

// Every GPUREAD of a read-back takes two pixels from the cursor: a rectangle of an odd size ends in the low
// half of its last word, whose high half is the pixel at the cursor past the end (the first column of the
// row below the rectangle).
TEST_F(TransferTest, ReadBackReturnsPixelPairsAndEnds) {
    struct Case {
        uint32_t width, height;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {3, 2, {0x00020001u, 0x00040003u, 0x00060005u}},
        {3, 1, {0x00020001u, 0x00040003u}},
        {1, 1, {0x00040001u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        upload(100, 200, 3, 2, {1, 2, 3, 4, 5, 6});
        gp0({0xC0000000, xy(100, 200), xy(c.width, c.height)});
        ASSERT_EQ(GPU.InCmd, kInCmdVramRead);
        EXPECT_NE(status() & 1u << 27, 0u);
        for (const uint32_t word : c.words)
            EXPECT_EQ(read(), word);
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        EXPECT_EQ(GPU.DataReadBufferEx, c.words.back());
        EXPECT_EQ(status() & 1u << 27, 0u);
    }
}

TEST_F(TransferTest, ReadBackHeightEdgeCases) {
    gp0({0xC0000000, xy(0, 0), xy(2, 0)});
    EXPECT_EQ(GPU.InCmd, kInCmdNone) << "height 0 sets no read state";
    gp0({0xC0000000, xy(0, 0), xy(2, 513)});
    EXPECT_EQ(GPU.FBRW_H, 1u);
    EXPECT_EQ(GPU.InCmd, kInCmdVramRead);
    read();
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    gp0({0xC0000000, xy(1023, 511), xy(2, 2)});
    vram(1023, 511) = 7;
    vram(0, 511) = 8;
    EXPECT_EQ(read(), 0x00080007u); // wraps at 1024
}

TEST_F(TransferTest, TransfersEmptyTheTextureCacheButNotTheClutKey) {
    for (uint32_t command : {0x80000000u, 0xA0000000u, 0xC0000000u}) {
        GPU.TexCache[3].Tag = 12;
        GPU_NoteTexCacheFill(&GPU, 3);
        GPU.CLUT_Cache_Tag = 0x10005;
        gp0({command, 0, xy(1, 1), xy(1, 1)});
        gp1(0x01000000); // leave any transfer
        EXPECT_EQ(GPU.TexCache[3].Tag, 0xFFFFFFFFu) << std::hex << command;
        EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10005u) << std::hex << command;
    }
    gp0(0x01000000);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu);
}

TEST_F(TransferTest, DrawModeRegisters) {
    gp0(0xE1000000 | 0x3FFF);
    EXPECT_EQ(GPU.TexPageX, 15u * 64);
    EXPECT_EQ(GPU.TexPageY, 256u);
    EXPECT_EQ(GPU.abr, 3u);
    EXPECT_EQ(GPU.TexMode, 3u);
    EXPECT_EQ(GPU.dtd, 1);
    EXPECT_EQ(GPU.dfe, 1);
    EXPECT_EQ(GPU.SpriteFlip, 0x3000u);
    EXPECT_EQ(GPU.TexDisable, 0) << "not allowed to change";
    EXPECT_TRUE(GPU_get_display_possibly_dirty());

    gp0(0xE3000000 | 0xFFFFF);
    EXPECT_EQ(GPU.ClipX0, 1023);
    EXPECT_EQ(GPU.ClipY0, 1023);
    gp0(0xE4000000 | 5 | 6 << 10);
    EXPECT_EQ(GPU.ClipX1, 5);
    EXPECT_EQ(GPU.ClipY1, 6);
    gp0(0xE5000000 | 0x000007FF);
    EXPECT_EQ(GPU.OffsX, -1);
    EXPECT_EQ(GPU.OffsY, 0);
    gp0(0xE5000000 | 0x3FF | 0x400u << 11);
    EXPECT_EQ(GPU.OffsX, 1023);
    EXPECT_EQ(GPU.OffsY, -1024);
    gp0(0xE6000001);
    EXPECT_EQ(GPU.MaskSetOR, 0x8000u);
    EXPECT_EQ(GPU.MaskEvalAND, 0u);
    gp0(0xE6000002);
    EXPECT_EQ(GPU.MaskSetOR, 0u);
    EXPECT_EQ(GPU.MaskEvalAND, 0x8000u);
}

TEST_F(TransferTest, TextureWindowValues) {
    gp0(0xE1000000 | 2 | 1 << 7); // page x 128, 8-bit
    gp0(0xE2000000 | 0x1F | 0x03 << 5 | 0x15 << 10 | 0x02 << 15);
    EXPECT_EQ(GPU.tww, 0x1F);
    EXPECT_EQ(GPU.twh, 0x03);
    EXPECT_EQ(GPU.twx, 0x15);
    EXPECT_EQ(GPU.twy, 0x02);
    EXPECT_EQ(GPU.texWindowMaskX, ~(0x1Fu << 3));
    EXPECT_EQ(GPU.texWindowAddX, (128u << 1) + ((0x15u & 0x1F) << 3));
    EXPECT_EQ(GPU.texWindowMaskY, ~(0x03u << 3));
    EXPECT_EQ(GPU.texWindowAddY, 0u + ((0x02u & 0x03) << 3));
    const struct { uint32_t mode, addX; } modes[] = {{0, 128u << 2}, {1, 128u << 1}, {2, 128u}, {3, 128u}};
    gp0(0xE2000000);
    for (const auto& m : modes) {
        gp0(0xE1000000 | 2 | m.mode << 7);
        EXPECT_EQ(GPU.texWindowAddX, m.addX) << m.mode;
    }
}

TEST_F(TransferTest, TexturePageEmptiesTheCacheOnlyWhenItMatters) {
    const struct {
        const char* name;
        uint32_t page;
        bool empties;
    } steps[] = {
        {"same page and mode", 0, false},   {"blend only", 3 << 5, false}, {"4-bit to 8-bit", 1 << 7, true},
        {"8-bit to direct", 2 << 7, false}, {"direct to 4-bit", 0, true},  {"page x", 1, true},
        {"page y", 1 | 1 << 4, true},
    };
    for (const auto& s : steps) {
        GPU.TexCache[0].Tag = 1;
        GPU_NoteTexCacheFill(&GPU, 0);
        SetTPage(&GPU, s.page);
        EXPECT_EQ(GPU.TexCache[0].Tag == 0xFFFFFFFFu, s.empties) << s.name;
    }
    gp1(0x09000001);
    GPU.TexCache[0].Tag = 1;
    GPU_NoteTexCacheFill(&GPU, 0);
    SetTPage(&GPU, 1 | 1 << 4 | 1 << 11);
    EXPECT_EQ(GPU.TexDisable, 1);
    EXPECT_EQ(GPU.TexCache[0].Tag, 0xFFFFFFFFu);
}

// The console's texture-disable bit: a draw-mode write takes bit 11 while GP1 0x09 allows it and clears the
// bit while it does not; a textured polygon's page attribute takes bit 11 only while allowed and otherwise
// leaves the bit alone. Each case ends with GPUSTAT AND 0x87FF.
TEST_F(TransferTest, TextureDisableBitFollowsTheConsole) {
    // A flat textured quad with the page attribute in its second vertex.
    const auto quad = [](uint32_t page) -> std::vector<uint32_t> {
        return {0x2C808080, xy(0, 0), 0, xy(8, 0), page << 16, xy(0, 8), 0, xy(8, 8), 0};
    };
    const struct {
        const char* name;
        std::vector<std::vector<uint32_t>> steps; // GP1 words start with 0x09, the rest are GP0 commands
        uint8_t texDisable;
        uint32_t status; // GPUSTAT AND 0x87FF
    } cases[] = {
        {"E1 bit 11 while allowed", {{0x09000001}, {0xE1000800}}, 1, 0x8000},
        {"E1 0 while not allowed clears it", {{0x09000001}, {0xE1000800}, {0x09000000}, {0xE1000000}}, 0, 0},
        {"E1 bit 11 while not allowed clears it", {{0x09000001}, {0xE1000800}, {0x09000000}, {0xE1000800}}, 0, 0},
        {"page 0xFFFF after the clear", {{0x09000001}, {0xE1000800}, {0x09000000}, {0xE1000000}, quad(0xFFFF)},
         0, 0x01FF},
        {"a polygon while not allowed leaves it set", {{0x09000001}, {0xE1000800}, {0x09000000}, quad(0)}, 1,
         0x8000},
        {"E1 0xFFF, then page 0 while allowed", {{0x09000001}, {0xE1000FFF}, quad(0)}, 0, 0x0600},
        {"page 0x0800 while allowed", {{0x09000001}, quad(0x0800)}, 1, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gp1(0x00000000);
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        for (const std::vector<uint32_t>& step : c.steps) {
            if (step[0] >> 24 == 0x09 && step.size() == 1) {
                gp1(step[0]);
                continue;
            }
            for (const uint32_t w : step)
                gp0(w);
        }
        EXPECT_EQ(GPU.TexDisable, c.texDisable);
        EXPECT_EQ(GPU_Read(0, 4) & 0x87FF, c.status) << std::hex << GPU_Read(0, 4);
    }
}

} // namespace
} // namespace gpu_test
