// The interlaced row skip through a command of each kind that has one (a fill, a flat and a gouraud quad, a
// line, a sprite), with the both-fields setting off and on: which rows of the shown field each command draws,
// and that the setting never changes what a command charges (flat polygons draw the rows it lets through
// uncharged, lines charge every point anyway, the others ignore it).
#include "gpu_test_support.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using gpu_test::pos;
using gpu_test::xy;

// Draws something that covers column 8 of every row from y0 to y1 - 1.
using FieldSkipDraw = std::function<void(uint32_t y0, uint32_t y1)>;

struct FieldSkipCase {
    std::string name;
    bool bothFieldsApply;
    FieldSkipDraw draw;
};

void PrintTo(const FieldSkipCase& c, std::ostream* os) {
    *os << c.name;
}

void fieldSkipGp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words)
        GPU_Write(0, 0, w);
}

std::vector<FieldSkipCase> fieldSkipCases() {
    const auto y = [](uint32_t row) { return static_cast<int32_t>(row); };
    return {
        {"fill", false,
         [](uint32_t y0, uint32_t y1) { fieldSkipGp0({0x02FFFFFF, xy(0, y0), xy(16, y1 - y0)}); }},
        {"flat quad", true,
         [y](uint32_t y0, uint32_t y1) {
             fieldSkipGp0({0x28FFFFFF, pos(0, y(y0)), pos(16, y(y0)), pos(0, y(y1)), pos(16, y(y1))});
         }},
        {"gouraud quad", false,
         [y](uint32_t y0, uint32_t y1) {
             fieldSkipGp0({0x38FFFFFF, pos(0, y(y0)), 0xFFFFFF, pos(16, y(y0)), 0xFFFFFF, pos(0, y(y1)), 0xFFFFFF,
                           pos(16, y(y1))});
         }},
        {"line", true,
         [y](uint32_t y0, uint32_t y1) { fieldSkipGp0({0x40FFFFFF, pos(8, y(y0)), pos(8, y(y1) - 1)}); }},
        {"sprite", false,
         [y](uint32_t y0, uint32_t y1) { fieldSkipGp0({0x60FFFFFF, pos(0, y(y0)), xy(16, y1 - y0)}); }},
    };
}

struct FieldSkipTest : gpu_test::GpuFixture, ::testing::WithParamInterface<FieldSkipCase> {
    void SetUp() override {
        GpuFixture::SetUp();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp1(0x08000024); // interlaced 480-line
    }
    void TearDown() override {
        psx_gpu_rasterize_both_fields = 0;
        GpuFixture::TearDown();
    }
};

TEST_P(FieldSkipTest, RowsOfTheShownFieldAndTheBothFieldsWindow) {
    const FieldSkipCase& c = GetParam();
    struct Display {
        uint32_t start, readout, y0, y1;
    };
    // Start 40 gives the window 40..511 and 0..7, wrapping; start 0 gives 0..479.
    for (const Display d : {Display{40, 1, 0, 52}, Display{0, 0, 470, 490}}) {
        gp1(0x05000000 | d.start << 10);
        GPU.field_ram_readout = static_cast<uint8_t>(d.readout);
        int32_t charge[2] = {0, 0};
        for (uint8_t both : {0, 1}) {
            psx_gpu_rasterize_both_fields = both;
            for (uint32_t row = d.y0; row < d.y1; ++row)
                vram(8, row) = 0;
            zentrix_gpu_grant_drawtime();
            const int32_t budget = GPU.DrawTimeAvail;
            c.draw(d.y0, d.y1);
            charge[both] = budget - GPU.DrawTimeAvail;
            psx_gpu_rasterize_both_fields = 0;
            for (uint32_t row = d.y0; row < d.y1; ++row) {
                const bool shownField = ((row ^ (d.start + d.readout)) & 1) == 0;
                const bool inWindow = d.start == 40 ? row >= 40 || row < 8 : row < 480;
                const bool drawn = !shownField || (both != 0 && c.bothFieldsApply && inWindow);
                ASSERT_EQ(vram(8, row) != 0, drawn)
                    << "start " << d.start << " readout " << d.readout << " both fields " << int{both} << " row "
                    << row;
            }
        }
        EXPECT_GT(charge[0], 0) << "start " << d.start;
        EXPECT_EQ(charge[1], charge[0]) << "start " << d.start;
    }
    // Drawing into the shown field allowed: every row.
    gp0(0xE1000400);
    gp1(0x05000000);
    GPU.field_ram_readout = 0;
    for (uint32_t row = 100; row < 110; ++row)
        vram(8, row) = 0;
    c.draw(100, 110);
    for (uint32_t row = 100; row < 110; ++row)
        EXPECT_NE(vram(8, row), 0) << "dfe set, row " << row;
}

INSTANTIATE_TEST_SUITE_P(Commands, FieldSkipTest, ::testing::ValuesIn(fieldSkipCases()),
                         [](const ::testing::TestParamInfo<FieldSkipCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

} // namespace
