// Display timing: line and field lengths, vertical blanking, the end-of-field request and the scanout of
// visible lines for several display modes.
#include "gpu_test_support.h"

#include <vector>

namespace gpu_test {
namespace {

int fieldEnds = 0;
std::vector<uint32_t> fieldEndLines;
GpuFrameDescriptor* attached = nullptr;

// Stands in for the GPU device: counts the request and attaches the frame again at once, where the device
// does so after the slice in which the field ended.
void onFieldEnd() {
    ++fieldEnds;
    fieldEndLines.push_back(GPU.scanline);
    GPU_StartFrame(attached);
}

struct TimingTest : GpuFixture {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(1024 * 512, 0xDEADBEEF);
    std::vector<int32_t> widths = std::vector<int32_t>(512, -1);
    GpuFrameDescriptor frame{};

    void SetUp() override {
        GpuFixture::SetUp();
        fieldEnds = 0;
        fieldEndLines.clear();
        frame = GpuFrameDescriptor{pixels.data(), 1024, 512, 1024, 0, 0, 1024, 512, widths.data(), 0, 0};
        attached = &frame;
        GPU_StartFrame(attached);
        GPU_SetEndOfFieldHook(&onFieldEnd);
    }

    // Advances the core by `ticks` CPU clocks in slices of at most 2048, as the device does.
    static void advance(uint64_t ticks) {
        while (ticks > 0) {
            const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(ticks, 2048));
            GPU_ResetTS();
            GPU_Update(step);
            ticks -= step;
        }
    }
    // Advances in small slices until the scanline becomes `line`; false after `limit` clocks.
    static bool advanceToLine(uint32_t line, uint64_t limit = 4'000'000) {
        for (uint64_t spent = 0; spent < limit; spent += 64) {
            if (GPU.scanline == line) return true;
            advance(64);
        }
        return false;
    }
    static void advanceToFieldEnd() {
        const int start = fieldEnds;
        for (int i = 0; i < 2000 && fieldEnds == start; ++i)
            advance(2048);
        ASSERT_GT(fieldEnds, start);
    }
    uint32_t pixel(int x, int y) const { return pixels[static_cast<size_t>(y) * 1024 + x]; }
};

TEST_F(TimingTest, ALineIsItsActiveAndBlankingClocks) {
    // 3212 + 200 GPU clocks at 103896 GPU clocks per 65536 CPU clocks.
    advance(2152);
    EXPECT_EQ(GPU.scanline, 0u);
    EXPECT_EQ(GPU.LinePhase, 1u);
    advance(1);
    EXPECT_EQ(GPU.scanline, 1u);
    EXPECT_EQ(GPU.LinePhase, 0u);
    EXPECT_EQ(GPU.LineClockCounter, 3211u) << "a 3212-clock line with one clock spent";
    EXPECT_EQ(GPU.PhaseChange, 1);
}

TEST_F(TimingTest, NoTimePassesNothing) {
    GPU.DrawTimeAvail = -5;
    GPU_Update(0);
    EXPECT_EQ(GPU.DrawTimeAvail, -5);
    GPU_Update(10);
    EXPECT_EQ(GPU.DrawTimeAvail, 15) << "two units per CPU clock";
}

TEST_F(TimingTest, UpdateRunsQueuedCommandsOnceTheBudgetReturns) {
    GPU.DrawTimeAvail = -4;
    gp0(0xE6000002);
    EXPECT_EQ(GPU.MaskEvalAND, 0u);
    GPU_ResetTS();
    GPU_Update(3);
    EXPECT_EQ(GPU.MaskEvalAND, 0x8000u);
}

struct FieldCase {
    const char* name;
    uint32_t displayMode;
    uint32_t lines[3]; // LinesPerField of three consecutive fields
};

class FieldLengthTest : public TimingTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldLengthTest, FieldsHaveTheirLineCounts) {
    const FieldCase c = GetParam();
    gp1(0x08000000 | c.displayMode);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(advanceToLine(1));
        ASSERT_TRUE(advanceToLine(0));
        advance(64);
        EXPECT_EQ(GPU.LinesPerField, c.lines[k]) << c.name << " field " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FieldLengthTest,
                         ::testing::Values(FieldCase{"ntsc progressive", 0x00, {263, 263, 263}},
                                           FieldCase{"ntsc interlaced", 0x20, {262, 263, 262}},
                                           FieldCase{"pal progressive", 0x08, {314, 314, 314}},
                                           FieldCase{"pal interlaced", 0x28, {312, 313, 312}}));

TEST_F(TimingTest, FieldEndsOnceAtTheFirstRequestAfterLineZero) {
    // The field in progress at power-on never started: the first request comes in the next field.
    advanceToFieldEnd();
    advanceToFieldEnd();
    ASSERT_EQ(fieldEndLines.size(), 2u);
    EXPECT_EQ(fieldEndLines[1], 256u);
    gp1(0x07000000 | 16 | 240 << 10); // display lines 16 to 240: vertical blanking from line 240
    advanceToFieldEnd();
    EXPECT_EQ(fieldEndLines.back(), 240u);
    const int ends = fieldEnds;
    ASSERT_TRUE(advanceToLine(0));
    EXPECT_EQ(fieldEnds, ends) << "no second request in the same field";
}

TEST_F(TimingTest, VerticalBlankingFollowsTheDisplayRange) {
    gp1(0x07000000 | 20 | 200 << 10);
    ASSERT_TRUE(advanceToLine(25));
    EXPECT_EQ(GPU.InVBlank, 0);
    ASSERT_TRUE(advanceToLine(201));
    EXPECT_EQ(GPU.InVBlank, 1);
    EXPECT_EQ(GPU.DisplayFB_CurYOffset, 0u);
    ASSERT_TRUE(advanceToLine(19));
    EXPECT_EQ(GPU.InVBlank, 1);
    ASSERT_TRUE(advanceToLine(21));
    EXPECT_EQ(GPU.InVBlank, 0);
}

TEST_F(TimingTest, InterlacedFieldsToggleStatusAndReadout) {
    gp1(0x08000024); // interlaced 480-line
    gp1(0x05000000 | 10 << 10);
    ASSERT_TRUE(advanceToLine(100));
    const uint32_t notField = status() & 1u << 13;
    const uint8_t readout = GPU.field_ram_readout;
    // The rows read out step by two from the field's parity.
    EXPECT_EQ(GPU.DisplayFB_CurLineYReadout & 1, (10u + readout) & 1);
    ASSERT_TRUE(advanceToLine(1));
    ASSERT_TRUE(advanceToLine(100));
    EXPECT_NE(status() & 1u << 13, notField);
    EXPECT_NE(GPU.field_ram_readout, readout);
    EXPECT_EQ(GPU.DisplayFB_CurLineYReadout & 1, (10u + GPU.field_ram_readout) & 1);
}

struct ScanoutCase {
    const char* name;
    uint32_t displayMode;
    int32_t lineWidth;
    int32_t start;
    int32_t end;
};

class ScanoutTest : public TimingTest, public ::testing::WithParamInterface<ScanoutCase> {};

TEST_P(ScanoutTest, RowsHoldTheDisplayedPixels) {
    const ScanoutCase c = GetParam();
    for (uint32_t y = 0; y < 512; ++y) {
        for (uint32_t x = 0; x < 1024; ++x)
            vram(x, y) = static_cast<uint16_t>((x * 7 + y * 13) & 0x7FFF);
    }
    gp1(0x03000000);                       // display on
    gp1(0x05000000 | 64 | 30 << 10);       // display start (64, 30)
    gp1(0x06000000 | 0x260 | 0xC60 << 12); // the standard horizontal range
    gp1(0x08000000 | c.displayMode);
    advanceToFieldEnd();
    advanceToFieldEnd(); // a whole field with the display on

    for (int row : {0, 1, 100, 239}) {
        EXPECT_EQ(widths[row], c.lineWidth) << c.name << " row " << row;
        EXPECT_EQ(pixel(c.start - 1, row), 0u) << c.name;
        EXPECT_EQ(pixel(c.end, row), 0u) << c.name;
        const uint32_t vramRow = 30 + row;
        for (int x : {c.start, c.start + 1, c.end - 1}) {
            uint32_t expected;
            if ((c.displayMode & 0x10) == 0) {
                const uint32_t p = vram(64 + (x - c.start), vramRow);
                expected = ((p & 0x1F) << 19) | (((p >> 5) & 0x1F) << 11) | (((p >> 10) & 0x1F) << 3);
            } else {
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&vram(0, vramRow));
                const uint32_t at = (128 + 3 * (x - c.start)) & 2047;
                expected = uint32_t{bytes[at]} << 16 | uint32_t{bytes[(at + 1) & 2047]} << 8 |
                           bytes[(at + 2) & 2047];
            }
            EXPECT_EQ(pixel(x, row), expected) << c.name << " at " << x << "," << row;
        }
    }
    EXPECT_EQ(widths[240], -1) << "only the 240 visible lines are scanned out";
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanoutTest,
                         ::testing::Values(ScanoutCase{"256 wide", 0x00, 280, 12, 268},
                                           ScanoutCase{"320 wide", 0x01, 350, 15, 335},
                                           ScanoutCase{"512 wide", 0x02, 560, 24, 536},
                                           ScanoutCase{"640 wide", 0x03, 700, 30, 670},
                                           ScanoutCase{"368 wide", 0x40, 400, 17, 383},
                                           ScanoutCase{"320 wide, 24-bit", 0x11, 350, 15, 335}));

// Every pixel of a 15-bit row, for display starts whose line stays inside its VRAM row, ends at its last
// pixel, and wraps past it to the row's first pixels.
TEST_F(TimingTest, FifteenBitRowsReadEveryPixelAndWrapAtTheEndOfTheirVramRow) {
    for (uint32_t y = 0; y < 512; ++y) {
        for (uint32_t x = 0; x < 1024; ++x)
            vram(x, y) = static_cast<uint16_t>((x * 7 + y * 13 + (x >> 3)) & 0xFFFF);
    }
    struct Case {
        uint32_t startX, mode;
        int32_t start, end;
    };
    for (const Case c : {Case{64, 0x01, 15, 335}, Case{704, 0x01, 15, 335}, Case{1000, 0x01, 15, 335},
                         Case{1022, 0x03, 30, 670}, Case{700, 0x40, 17, 383}}) {
        gp1(0x03000000);
        gp1(0x05000000 | c.startX | 30 << 10);
        gp1(0x06000000 | 0x260 | 0xC60 << 12);
        gp1(0x08000000 | c.mode);
        advanceToFieldEnd();
        advanceToFieldEnd();
        for (int row : {0, 77, 239}) {
            for (int x = c.start; x < c.end; ++x) {
                const uint32_t vramRow = (c.mode & 0x04) != 0 ? 30 + 2 * row : 30 + row;
                const uint32_t p = vram((c.startX + static_cast<uint32_t>(x - c.start)) & 1023, vramRow);
                const uint32_t expected = ((p & 0x1F) << 19) | (((p >> 5) & 0x1F) << 11) | (((p >> 10) & 0x1F) << 3);
                ASSERT_EQ(pixel(x, row), expected) << "start " << c.startX << " at " << x << "," << row;
            }
        }
    }
}

TEST_F(TimingTest, ScanoutSkipsSourcePixelsLeftOfTheScreen) {
    vram(29, 0) = 0x001F;
    gp1(0x03000000);
    gp1(0x06000000 | 0x100 | 0xC60 << 12); // starts 29 pixels left of the screen in 320-wide mode
    gp1(0x08000001);
    advanceToFieldEnd();
    advanceToFieldEnd();
    EXPECT_EQ(pixel(0, 0), 0xF80000u);
}

// A row's blank margins are written only when its layout changes; a surface attached later, or the same
// one after a power-on, has not seen the layout and must get its margins too.
TEST_F(TimingTest, AnotherSurfaceOrAPowerOnGetsTheMarginsAgain) {
    const auto scanOut = [&] {
        gp1(0x03000000);
        gp1(0x05000000 | 64 | 30 << 10);
        gp1(0x06000000 | 0x260 | 0xC60 << 12); // the standard horizontal range: a margin of 15 in 320-wide mode
        gp1(0x08000001);
        advanceToFieldEnd();
        advanceToFieldEnd();
    };
    scanOut();
    ASSERT_EQ(pixel(14, 0), 0u);

    std::vector<uint32_t> other(pixels.size(), 0xDEADBEEF);
    GpuFrameDescriptor second = frame;
    second.pixels = other.data();
    attached = &second;
    GPU_StartFrame(attached);
    advanceToFieldEnd();
    advanceToFieldEnd();
    EXPECT_EQ(other[14], 0u) << "left margin of the second surface";
    EXPECT_EQ(other[335], 0u) << "right margin of the second surface";

    attached = &frame;
    GPU_StartFrame(attached);
    advanceToFieldEnd();
    advanceToFieldEnd();
    std::fill(pixels.begin(), pixels.end(), 0xDEADBEEF);
    GPU_Power();
    scanOut();
    EXPECT_EQ(pixel(14, 0), 0u) << "left margin after a power-on";
    EXPECT_EQ(pixel(335, 0), 0u) << "right margin after a power-on";
}

TEST_F(TimingTest, DisplayOffBlanksTheWholeRow) {
    for (uint32_t x = 0; x < 1024; ++x)
        vram(x, 0) = 0x7FFF;
    gp1(0x08000001);
    advanceToFieldEnd();
    advanceToFieldEnd();
    EXPECT_EQ(widths[0], 350);
    for (int x = 0; x < 350; ++x)
        ASSERT_EQ(pixel(x, 0), 0u) << x;
}

TEST_F(TimingTest, InterlacedScanoutFillsAlternateRows) {
    gp1(0x03000000);
    gp1(0x08000021); // 320 wide, interlaced
    int seen = 0;
    for (int k = 0; k < 3; ++k) {
        advanceToFieldEnd();
        // Line 0 gave every row of the frame a blank width; the field's own rows were then scanned out.
        const int f = frame.interlaceField;
        EXPECT_EQ(frame.interlaceOn, 1);
        EXPECT_EQ(frame.rectHeight, 480);
        EXPECT_EQ(widths[f], 350) << k;
        EXPECT_EQ(widths[1 - f], 2) << k;
        EXPECT_EQ(widths[478 + f], 350) << k;
        seen |= 1 << f;
    }
    EXPECT_EQ(seen, 3) << "both fields";
}

TEST_F(TimingTest, MismatchedStandardBlanksTheFrame) {
    gp1(0x03000000);
    gp1(0x08000009); // a PAL display on NTSC hardware
    advanceToFieldEnd();
    advanceToFieldEnd();
    EXPECT_EQ(frame.rectWidth, 384);
    EXPECT_EQ(frame.rectHeight, 240);
    EXPECT_EQ(widths[0], 384);
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(pixel(384, 0), 0xDEADBEEFu) << "nothing beyond the blank picture is written";
}

} // namespace
} // namespace gpu_test
