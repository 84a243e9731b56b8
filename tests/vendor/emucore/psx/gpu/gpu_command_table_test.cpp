// The generated command table against the explicit tables: every row's fields, the cells of the flat
// triangle, flat quad and gouraud quad rows (and the telling ones of the gouraud triangle rows), every member
// name of every family, and the cells' pointers.
#include "emucore/psx/gpu/gpu.h"
#include "emucore/psx/gpu/gpu_families.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One inclusive range of command bytes, first to last, whose table rows share the same three
// values. The entry {0x20, 0x23, 4, 1, false}, for instance, stands for the four rows 0x20, 0x21,
// 0x22 and 0x23.
struct RowFields {
    uint32_t first;
    uint32_t last;
    uint8_t wordCount;
    uint8_t fifoAllowance;
    bool runsWhileStalled;
};

// The command table's row fields, as the explicit table lists them.
constexpr RowFields kExplicitRows[] = {
    {0x00, 0x00, 1, 1, true},  {0x01, 0x01, 1, 2, false}, {0x02, 0x02, 3, 3, false},
    {0x03, 0x1E, 1, 1, true},  {0x1F, 0x1F, 1, 1, false}, {0x20, 0x23, 4, 1, false},
    {0x24, 0x27, 7, 1, false}, {0x28, 0x2B, 4, 1, false}, {0x2C, 0x2F, 7, 1, false},
    {0x30, 0x33, 6, 1, false}, {0x34, 0x37, 9, 1, false}, {0x38, 0x3B, 6, 1, false},
    {0x3C, 0x3F, 9, 1, false}, {0x40, 0x47, 3, 1, false}, {0x48, 0x4F, 3, 1, false},
    {0x50, 0x57, 4, 1, false}, {0x58, 0x5F, 4, 1, false}, {0x60, 0x63, 3, 3, false},
    {0x64, 0x67, 4, 3, false}, {0x68, 0x6B, 2, 2, false}, {0x70, 0x73, 2, 2, false},
    {0x78, 0x7B, 2, 2, false}, {0x6C, 0x6F, 3, 3, false}, {0x74, 0x77, 3, 3, false},
    {0x7C, 0x7F, 3, 3, false}, {0x80, 0x9F, 4, 2, false}, {0xA0, 0xBF, 3, 2, false},
    {0xC0, 0xDF, 3, 2, false}, {0xE0, 0xE0, 1, 1, true},  {0xE1, 0xE1, 1, 2, false},
    {0xE2, 0xE2, 1, 2, false}, {0xE3, 0xE3, 1, 1, true},  {0xE4, 0xE4, 1, 1, true},
    {0xE5, 0xE5, 1, 1, true},  {0xE6, 0xE6, 1, 2, false}, {0xE7, 0xFF, 1, 1, true},
};

// Expands each range into single commands and compares the three fields of each. The set of
// visited commands checks the expected list itself, so a typing slip in a range shows up as an
// overlap or a gap rather than as a row that is silently left unchecked.
TEST(GpuCommandTable, RowFieldsMatchTheExplicitTable) {
    std::set<uint32_t> covered;
    for (const RowFields& r : kExplicitRows) {
        // The counter is wider than a byte on purpose: the last range ends at 0xFF, and an 8-bit
        // counter would wrap to 0 there and never leave the loop.
        for (uint32_t c = r.first; c <= r.last; ++c) {
            // insert returns false in second when the command was already there, which means that
            // two ranges overlap.
            EXPECT_TRUE(covered.insert(c).second) << "row listed twice: " << c;
            EXPECT_EQ(Commands[c].wordCount, r.wordCount) << std::hex << c;
            EXPECT_EQ(Commands[c].fifoAllowance, r.fifoAllowance) << std::hex << c;
            EXPECT_EQ(Commands[c].runsWhileStalled, r.runsWhileStalled) << std::hex << c;
        }
    }
    // Each index is at most 0xFF, so 256 distinct ones leave no gap. The ranges are not in
    // ascending order (0x6C-0x6F comes after 0x78-0x7B), which makes a gap hard to spot by
    // reading.
    EXPECT_EQ(covered.size(), 256u);
}

// For these rows neither the abr row nor the column may change the outcome, so all 32 cells are
// compared with one handler. Together the ranges are the complement of 0x20-0x7F, the rows that
// the drawing tests below cover.
TEST(GpuCommandTable, RowsThatAreNotDrawingFamiliesHoldTheirHandlerInEveryCell) {
    const struct {
        uint32_t first, last;
        // nullptr is an expected value here: such a row must hold no handler in any of its cells.
        CommandHandler handler;
    } rows[] = {
        {0x01, 0x01, &Command_ClearCache},
        {0x02, 0x02, &Command_FBFill},
        {0x1F, 0x1F, &Command_IRQ},
        {0x80, 0x9F, &Command_FBCopy},
        {0xA0, 0xBF, &Command_FBWrite},
        {0xC0, 0xDF, &Command_FBRead},
        {0xE1, 0xE1, &Command_DrawMode},
        {0xE2, 0xE2, &Command_TexWindow},
        {0xE3, 0xE3, &Command_Clip0},
        {0xE4, 0xE4, &Command_Clip1},
        {0xE5, 0xE5, &Command_DrawingOffset},
        {0xE6, 0xE6, &Command_MaskSetting},
        {0x00, 0x00, nullptr},
        {0x03, 0x1E, nullptr},
        {0xE0, 0xE0, nullptr},
        {0xE7, 0xFF, nullptr},
    };
    for (const auto& r : rows) {
        for (uint32_t c = r.first; c <= r.last; ++c) {
            for (int abr = 0; abr < 4; ++abr) {
                for (int column = 0; column < 8; ++column)
                    ASSERT_EQ(Commands[c].handlers[abr][column], r.handler) << std::hex << c;
            }
            // The member lookup must agree that the row belongs to no family. Only cell (0, 0) is
            // asked, once for each command.
            EXPECT_EQ(GPU_CommandCellMember(static_cast<uint8_t>(c), 0, 0).family, GpuFamily::none);
        }
    }
}

// Gives the member name for a cell by way of its family and index, without looking at the pointer
// stored in Commands; the pointers need checks of their own. A null name becomes "(none)", because
// a std::string must not be built from a null pointer and a failed comparison should still print
// something readable.
std::string cellName(uint32_t command, int abr, int column) {
    const char* name =
        GPU_FamilyMemberName(GPU_CommandCellMember(static_cast<uint8_t>(command), abr, column));
    return name != nullptr ? name : "(none)";
}

// The flat triangle rows 0x20-0x27 cell by cell, as their explicit table lists them.
TEST(GpuCommandTable, FlatTriangleCellsMatchTheirExplicitTable) {
    // Indexed directly by abr, so this order is part of the expectation: abr 2 must select the
    // "sub" members.
    const char* blends[4] = {"avg", "add", "sub", "addq"};
    // Indexed by the low two bits of the column. The last entry repeats MO2, so columns 2 and 3,
    // and likewise 6 and 7, expect the same member.
    const char* modes[4] = {"MO0", "MO1", "MO2", "MO2"};
    for (uint32_t command = 0x20; command <= 0x27; ++command) {
        for (int abr = 0; abr < 4; ++abr) {
            for (int column = 0; column < 8; ++column) {
                // Bit 2 of the column picks the half: columns 0-3 are ME0 and 4-7 are ME1.
                const std::string me = column >= 4 ? "ME1" : "ME0";
                const std::string mode = modes[column & 3];
                std::string expected;
                switch (command) {
                // Untextured and opaque: abr and the low column bits drop out of the name, so the
                // 32 cells of each row share just two members, one for each ME half. The lowest
                // command bit makes no difference either.
                case 0x20:
                case 0x21:
                    expected = "G_Command_DrawPolygon_NV3_G0_T0_BMopaque_TM0_MO0_" + me;
                    break;
                // Here abr matters but the texture mode still does not. Command 0x22 with abr 2
                // and column 6 expects BMsub, TM0, MO0 and ME1.
                case 0x22:
                case 0x23:
                    expected =
                        "G_Command_DrawPolygon_NV3_G0_T0_BM" + std::string(blends[abr]) + "_TM0_MO0_" + me;
                    break;
                // Among the textured rows the even command takes TM1 and the odd one TM0, the
                // reverse of what the bit value suggests.
                case 0x24:
                    expected = "G_Command_DrawPolygon_NV3_G0_T1_BMopaque_TM1_" + mode + "_" + me;
                    break;
                case 0x25:
                    expected = "G_Command_DrawPolygon_NV3_G0_T1_BMopaque_TM0_" + mode + "_" + me;
                    break;
                // Blend, mode and half all vary here, so the row has 4 x 3 x 2 = 24 different
                // members. With abr 3 and column 7 the expected name ends in
                // T1_BMaddq_TM1_MO2_ME1.
                case 0x26:
                    expected = "G_Command_DrawPolygon_NV3_G0_T1_BM" + std::string(blends[abr]) + "_TM1_" +
                               mode + "_" + me;
                    break;
                case 0x27:
                    expected = "G_Command_DrawPolygon_NV3_G0_T1_BM" + std::string(blends[abr]) + "_TM0_" +
                               mode + "_" + me;
                    break;
                }
                EXPECT_EQ(cellName(command, abr, column), expected)
                    << std::hex << command << " abr " << abr << " column " << column;
            }
        }
    }
}

// The flat quad rows 0x28-0x2F cell by cell, as their member tables list them: 0x28/0x29 opaque, 0x2A/0x2B by
// abr, 0x2C opaque modulated, 0x2D opaque raw, 0x2E modulated by abr, 0x2F raw by abr; texture mode by
// column (mode 3 as 2), mask evaluation in columns 4-7.
TEST(GpuCommandTable, FlatQuadCellsMatchTheirMemberTables) {
    const char* blends[4] = {"avg", "add", "sub", "addq"};
    const char* modes[4] = {"MO0", "MO1", "MO2", "MO2"};
    for (uint32_t command = 0x28; command <= 0x2F; ++command) {
        for (int abr = 0; abr < 4; ++abr) {
            for (int column = 0; column < 8; ++column) {
                const std::string me = column >= 4 ? "ME1" : "ME0";
                const std::string mode = modes[column & 3];
                // Bit 1 of the command turns blending on. With it clear abr is ignored and the
                // four abr rows must be alike: 0x2D has it clear and is opaque, while 0x2E has it
                // set and follows abr.
                const std::string blend = (command & 2) != 0 ? blends[abr] : "opaque";
                std::string expected;
                // 0x28-0x2B are the untextured half of the range, so TM0 and MO0 are fixed
                // whatever the lowest command bit and the column say.
                if (command <= 0x2B) {
                    expected = "G_Command_DrawPolygon_NV4_G0_T0_BM" + blend + "_TM0_MO0_" + me;
                } else {
                    // A set lowest bit means TM0: 0x2F expects TM0 and 0x2E expects TM1.
                    const std::string tm = (command & 1) != 0 ? "TM0" : "TM1";
                    expected =
                        "G_Command_DrawPolygon_NV4_G0_T1_BM" + blend + "_" + tm + "_" + mode + "_" + me;
                }
                EXPECT_EQ(cellName(command, abr, column), expected)
                    << std::hex << command << " abr " << abr << " column " << column;
            }
        }
    }
}

// The gouraud quad rows 0x38-0x3F cell by cell, as their member tables list them: the ten untextured members
// by the cells they name; the textured members of 0x3C-0x3E and the average row of 0x3F by their rules
// (command and abr rows from blend and modulation; MO0 column 0, MO1 column 1, MO2 columns 2 and 3; ME1 four
// columns on); the raw members of 0x3F in the add, subtract and add-a-quarter rows by theirs. Every cell is
// claimed by exactly one member.
TEST(GpuCommandTable, GouraudQuadCellsMatchTheirMemberTables) {
    // A block of cells that one member must fill: up to two commands, a range of abr rows and a
    // range of columns, with both ends inclusive. A member that belongs to one command only
    // repeats it in both slots. The suffix is the part of the name after the prefix common to the
    // gouraud quads.
    struct Listing {
        std::string suffix;
        uint32_t commands[2];
        int abrFirst, abrLast;
        int columnFirst, columnLast;
    };
    std::vector<Listing> listings = {
        {"T0_BMopaque_TM0_MO0_ME0", {0x38, 0x39}, 0, 3, 0, 3},
        {"T0_BMopaque_TM0_MO0_ME1", {0x38, 0x39}, 0, 3, 4, 7},
        {"T0_BMavg_TM0_MO0_ME0", {0x3A, 0x3B}, 0, 0, 0, 3},
        {"T0_BMavg_TM0_MO0_ME1", {0x3A, 0x3B}, 0, 0, 4, 7},
        {"T0_BMadd_TM0_MO0_ME0", {0x3A, 0x3B}, 1, 1, 0, 3},
        {"T0_BMadd_TM0_MO0_ME1", {0x3A, 0x3B}, 1, 1, 4, 7},
        {"T0_BMsub_TM0_MO0_ME0", {0x3A, 0x3B}, 2, 2, 0, 3},
        {"T0_BMsub_TM0_MO0_ME1", {0x3A, 0x3B}, 2, 2, 4, 7},
        {"T0_BMaddq_TM0_MO0_ME0", {0x3A, 0x3B}, 3, 3, 0, 3},
        {"T0_BMaddq_TM0_MO0_ME1", {0x3A, 0x3B}, 3, 3, 4, 7},
    };
    // Blend and modulation fix the command and the abr rows. An opaque member spans all four abr
    // rows of its command, while a blended one owns a single row.
    const struct {
        const char* blendAndModulation;
        uint32_t command;
        int abrFirst, abrLast;
    } textured[] = {
        {"BMopaque_TM1", 0x3C, 0, 3}, {"BMopaque_TM0", 0x3D, 0, 3}, {"BMavg_TM1", 0x3E, 0, 0},
        {"BMadd_TM1", 0x3E, 1, 1},    {"BMsub_TM1", 0x3E, 2, 2},    {"BMaddq_TM1", 0x3E, 3, 3},
        {"BMavg_TM0", 0x3F, 0, 0},    {"BMadd_TM0", 0x3F, 1, 1},    {"BMsub_TM0", 0x3F, 2, 2},
        {"BMaddq_TM0", 0x3F, 3, 3},
    };
    // Column ranges within the ME0 half. MO2 takes two columns, so the three modes fill all four.
    const struct {
        const char* mode;
        int columnFirst, columnLast;
    } modes[] = {{"MO0", 0, 0}, {"MO1", 1, 1}, {"MO2", 2, 3}};
    for (const auto& t : textured) {
        for (const auto& m : modes) {
            // The ME1 copy of a member sits four columns to the right. BMsub_TM1 with MO2 and me 1
            // becomes T1_BMsub_TM1_MO2_ME1 at command 0x3E, abr 2, columns 6 to 7.
            for (int me = 0; me < 2; ++me) {
                listings.push_back({std::string("T1_") + t.blendAndModulation + "_" + m.mode + "_ME" +
                                        std::to_string(me),
                                    {t.command, t.command},
                                    t.abrFirst,
                                    t.abrLast,
                                    m.columnFirst + 4 * me,
                                    m.columnLast + 4 * me});
            }
        }
    }
    // 10 untextured listings plus 10 blend and modulation pairs x 3 modes x 2 halves makes 70.
    ASSERT_EQ(listings.size(), 70u);
    // Maps a cell, as (command, abr, column), to the one member that claims it. The whole map is
    // built and checked before the table is consulted, so a mistake in the listings is reported as
    // such.
    std::map<std::tuple<uint32_t, int, int>, std::string> claimed;
    for (const Listing& l : listings) {
        const std::string name = "G_Command_DrawPolygon_NV4_G1_" + l.suffix;
        // The set merges a repeated command. Without it {0x3C, 0x3C} would claim each of its cells
        // twice and the check for duplicates below would fail.
        for (uint32_t command : std::set<uint32_t>{l.commands[0], l.commands[1]}) {
            for (int abr = l.abrFirst; abr <= l.abrLast; ++abr) {
                // emplace leaves an existing entry alone and returns false in second, so two
                // listings that overlap fail here under the name of the later one.
                for (int column = l.columnFirst; column <= l.columnLast; ++column)
                    EXPECT_TRUE(claimed.emplace(std::tuple{command, abr, column}, name).second) << name;
            }
        }
    }
    // The listings name no command outside 0x38-0x3F, so reaching 8 x 4 x 8 = 256 distinct cells
    // means that the blocks tile the eight rows without a hole.
    ASSERT_EQ(claimed.size(), 8u * 4 * 8) << "every cell of 0x38-0x3F is listed";
    for (const auto& [cell, name] : claimed) {
        const auto [command, abr, column] = cell;
        EXPECT_EQ(cellName(command, abr, column), name)
            << std::hex << command << " abr " << abr << " column " << column;
    }
}

// A few cells against the members' own addresses, spelled out by name (the checks of names go through the
// lists the table is generated from).
TEST(GpuCommandTable, FlatPolygonCellsHoldTheNamedFunctions) {
    // An opaque untextured row: abr 3 and column 2 must leave no trace, so BMopaque and MO0 are
    // expected.
    EXPECT_EQ(Commands[0x20].handlers[3][2], &G_Command_DrawPolygon_NV3_G0_T0_BMopaque_TM0_MO0_ME0);
    // Column 7 has mode bits 3 and lies in the upper half. The row is untextured, so only the half
    // counts: MO0 with ME1.
    EXPECT_EQ(Commands[0x23].handlers[2][7], &G_Command_DrawPolygon_NV3_G0_T0_BMsub_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x26].handlers[2][1], &G_Command_DrawPolygon_NV3_G0_T1_BMsub_TM1_MO1_ME0);
    // Column 3 must land on the MO2 member, the same one as column 2.
    EXPECT_EQ(Commands[0x24].handlers[1][3], &G_Command_DrawPolygon_NV3_G0_T1_BMopaque_TM1_MO2_ME0);
    EXPECT_EQ(Commands[0x27].handlers[3][4], &G_Command_DrawPolygon_NV3_G0_T1_BMaddq_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x29].handlers[0][5], &G_Command_DrawPolygon_NV4_G0_T0_BMopaque_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x2A].handlers[3][0], &G_Command_DrawPolygon_NV4_G0_T0_BMaddq_TM0_MO0_ME0);
    EXPECT_EQ(Commands[0x2D].handlers[2][2], &G_Command_DrawPolygon_NV4_G0_T1_BMopaque_TM0_MO2_ME0);
    EXPECT_EQ(Commands[0x2E].handlers[2][1], &G_Command_DrawPolygon_NV4_G0_T1_BMsub_TM1_MO1_ME0);
    EXPECT_EQ(Commands[0x2F].handlers[0][6], &G_Command_DrawPolygon_NV4_G0_T1_BMavg_TM0_MO2_ME1);
    EXPECT_EQ(Commands[0x2F].handlers[1][4], &G_Command_DrawPolygon_NV4_G0_T1_BMadd_TM0_MO0_ME1);
}

// Compares the stored pointers with the functions themselves, so no name list takes part. A member
// that does not exist under the spelled name would stop the build instead of failing at run time.
TEST(GpuCommandTable, GouraudTriangleCellsHoldTheNamedFunctions) {
    EXPECT_EQ(Commands[0x31].handlers[2][3], &G_Command_DrawPolygon_NV3_G1_T0_BMopaque_TM0_MO0_ME0);
    EXPECT_EQ(Commands[0x32].handlers[3][4], &G_Command_DrawPolygon_NV3_G1_T0_BMaddq_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x34].handlers[1][3], &G_Command_DrawPolygon_NV3_G1_T1_BMopaque_TM1_MO2_ME0);
    EXPECT_EQ(Commands[0x35].handlers[0][5], &G_Command_DrawPolygon_NV3_G1_T1_BMopaque_TM0_MO1_ME1);
    EXPECT_EQ(Commands[0x36].handlers[1][5], &G_Command_DrawPolygon_NV3_G1_T1_BMadd_TM1_MO1_ME1);
    EXPECT_EQ(Commands[0x37].handlers[0][0], &G_Command_DrawPolygon_NV3_G1_T1_BMavg_TM0_MO0_ME0);
    // The raw-texel rows of 0x37 in the add, subtract and add-a-quarter modes.
    EXPECT_EQ(Commands[0x37].handlers[1][0], &G_Command_DrawPolygon_NV3_G1_T1_BMadd_TM0_MO0_ME0);
    // Column 3 again expects MO2, here in a blended row.
    EXPECT_EQ(Commands[0x37].handlers[1][3], &G_Command_DrawPolygon_NV3_G1_T1_BMadd_TM0_MO2_ME0);
    EXPECT_EQ(Commands[0x37].handlers[2][5], &G_Command_DrawPolygon_NV3_G1_T1_BMsub_TM0_MO1_ME1);
    EXPECT_EQ(Commands[0x37].handlers[3][4], &G_Command_DrawPolygon_NV3_G1_T1_BMaddq_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x37].handlers[3][7], &G_Command_DrawPolygon_NV3_G1_T1_BMaddq_TM0_MO2_ME1);
}

// Samples opaque, blended, untextured and textured rows of 0x38-0x3F by function address, then
// sweeps all the polygon rows for null handlers.
TEST(GpuCommandTable, GouraudQuadCellsHoldTheNamedFunctions) {
    EXPECT_EQ(Commands[0x39].handlers[3][1], &G_Command_DrawPolygon_NV4_G1_T0_BMopaque_TM0_MO0_ME0);
    EXPECT_EQ(Commands[0x3A].handlers[2][6], &G_Command_DrawPolygon_NV4_G1_T0_BMsub_TM0_MO0_ME1);
    EXPECT_EQ(Commands[0x3B].handlers[0][0], &G_Command_DrawPolygon_NV4_G1_T0_BMavg_TM0_MO0_ME0);
    EXPECT_EQ(Commands[0x3C].handlers[2][1], &G_Command_DrawPolygon_NV4_G1_T1_BMopaque_TM1_MO1_ME0);
    EXPECT_EQ(Commands[0x3D].handlers[0][7], &G_Command_DrawPolygon_NV4_G1_T1_BMopaque_TM0_MO2_ME1);
    EXPECT_EQ(Commands[0x3E].handlers[3][4], &G_Command_DrawPolygon_NV4_G1_T1_BMaddq_TM1_MO0_ME1);
    EXPECT_EQ(Commands[0x3F].handlers[0][2], &G_Command_DrawPolygon_NV4_G1_T1_BMavg_TM0_MO2_ME0);
    // The raw-texel rows of 0x3F in the add, subtract and add-a-quarter modes.
    EXPECT_EQ(Commands[0x3F].handlers[1][1], &G_Command_DrawPolygon_NV4_G1_T1_BMadd_TM0_MO1_ME0);
    // The blend follows abr 2 and the mode is that of column 3 folded onto MO2, so this one cell
    // exercises both rules on a raw row.
    EXPECT_EQ(Commands[0x3F].handlers[2][3], &G_Command_DrawPolygon_NV4_G1_T1_BMsub_TM0_MO2_ME0);
    EXPECT_EQ(Commands[0x3F].handlers[3][4], &G_Command_DrawPolygon_NV4_G1_T1_BMaddq_TM0_MO0_ME1);
    // No cell of the polygon rows is empty.
    for (uint32_t c = 0x20; c <= 0x3F; ++c)
        for (int abr = 0; abr < 4; ++abr)
            for (int column = 0; column < 8; ++column)
                EXPECT_NE(Commands[c].handlers[abr][column], nullptr) << std::hex << c;
}

// The telling rows of the gouraud triangle table: each member sits in exactly the cells listed.
TEST(GpuCommandTable, GouraudTriangleTellingRowsMatch) {
    // Each entry describes a block of cells in inclusive ranges. The command is repeated in both
    // slots where one row alone holds the member.
    const struct {
        const char* suffix;
        uint32_t commands[2];
        int abrFirst, abrLast;
        int columnFirst, columnLast;
    } rows[] = {
        {"T0_BMopaque_TM0_MO0_ME0", {0x30, 0x31}, 0, 3, 0, 3},
        {"T0_BMaddq_TM0_MO0_ME1", {0x32, 0x33}, 3, 3, 4, 7},
        {"T1_BMopaque_TM1_MO2_ME0", {0x34, 0x34}, 0, 3, 2, 3},
        {"T1_BMopaque_TM0_MO1_ME1", {0x35, 0x35}, 0, 3, 5, 5},
        {"T1_BMadd_TM1_MO1_ME1", {0x36, 0x36}, 1, 1, 5, 5},
        {"T1_BMavg_TM0_MO0_ME0", {0x37, 0x37}, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const std::string name = std::string("G_Command_DrawPolygon_NV3_G1_") + r.suffix;
        // The walk covers all 256 cells of 0x30-0x37 for each member, not just the listed ones, so
        // a member that also turns up in a cell where it does not belong is caught.
        for (uint32_t command = 0x30; command <= 0x37; ++command) {
            for (int abr = 0; abr < 4; ++abr) {
                for (int column = 0; column < 8; ++column) {
                    // True inside the block. For T1_BMopaque_TM0_MO1_ME1 that is command 0x35 and
                    // column 5 in each of the four abr rows, four cells in all.
                    const bool listed = (command == r.commands[0] || command == r.commands[1]) &&
                                        abr >= r.abrFirst && abr <= r.abrLast && column >= r.columnFirst &&
                                        column <= r.columnLast;
                    // Compares two truth values, so it fails both when the member is absent from a
                    // listed cell and when it is present in an unlisted one.
                    EXPECT_EQ(cellName(command, abr, column) == name, listed)
                        << name << " at " << std::hex << command << " abr " << abr << " column " << column;
                }
            }
        }
    }
}

// The selection rule spelled out once more, independently of the core's member indexes, for every drawing
// cell: catches a list whose order disagrees with the index arithmetic.
std::string ruleName(uint32_t c, int abr, int column) {
    // "opaque" comes first, so blended commands index with abr + 1. For 0x2A with abr 3 that is
    // entry 4, "addq"; with bit 1 clear the index is 0 and abr is ignored.
    const char* blends[5] = {"opaque", "avg", "add", "sub", "addq"};
    const std::string blend = blends[(c & 2) != 0 ? abr + 1 : 0];
    const std::string me = std::to_string(column >= 4 ? 1 : 0);
    const bool textured = (c & 4) != 0;
    // TM1 needs both a textured command and a clear lowest bit. Untextured commands get TM0
    // whatever that bit is.
    const std::string tm = textured && (c & 1) == 0 ? "1" : "0";
    // Clamps mode 3 to 2 after the ME bit is masked off: column 7 gives 3 and then "2", column 5
    // gives "1".
    const std::string mo = textured ? std::to_string(std::min(column & 3, 2)) : "0";
    const std::string t = textured ? "1" : "0";
    // Polygons: bit 3 chooses NV4 over NV3 and bit 4 chooses G1 over G0. Command 0x3E with abr 1
    // and column 6 gives NV4_G1_T1_BMadd_TM1_MO2_ME1.
    if (c < 0x40) {
        return "G_Command_DrawPolygon_NV" + std::string((c & 8) != 0 ? "4" : "3") + "_G" +
               std::string((c & 0x10) != 0 ? "1" : "0") + "_T" + t + "_BM" + blend + "_TM" + tm + "_MO" + mo +
               "_ME" + me;
    }
    // Lines: the name has no texture parts, so bits 0 and 2 of the command and the low column bits
    // have no effect. Command 0x5A with abr 0 and column 4 gives P1_G1_BMavg_ME1.
    if (c < 0x60) {
        return "Command_DrawLine_P" + std::to_string((c >> 3) & 1) + "_G" + std::to_string((c >> 4) & 1) +
               "_BM" + blend + "_ME" + me;
    }
    // Sprites: bits 3 and 4 together form one number from 0 to 3 after S. Command 0x7D gives S3
    // with T1, BMopaque and TM0.
    return "Command_DrawSprite_S" + std::to_string((c >> 3) & 3) + "_T" + t + "_BM" + blend + "_TM" + tm +
           "_MO" + mo + "_ME" + me;
}

// Checks two links for each of the 96 x 32 cells: the member lookup must give the name that the
// rule builds, and the pointer in the table must be the handler of that same member. Either could
// be right while the other is wrong.
TEST(GpuCommandTable, EveryDrawingCellFollowsTheSelectionRule) {
    for (uint32_t c = 0x20; c <= 0x7F; ++c) {
        for (int abr = 0; abr < 4; ++abr) {
            for (int column = 0; column < 8; ++column) {
                const GpuFamilyMember member = GPU_CommandCellMember(static_cast<uint8_t>(c), abr, column);
                ASSERT_EQ(cellName(c, abr, column), ruleName(c, abr, column))
                    << std::hex << c << " abr " << abr << " column " << column;
                // A cell points at its member.
                const CommandHandler handler = Commands[c].handlers[abr][column];
                // Ties the stored pointer to the family index. The name check above would pass
                // even if the table held some other function.
                EXPECT_EQ(handler, GPU_FamilyMemberHandler(member));
                EXPECT_NE(handler, nullptr) << cellName(c, abr, column);
            }
        }
    }
}

// Walks each family by index and checks name shape, uniqueness and handler, then compares the
// names collected with those found in the drawing cells. The sizes follow from the name parts: 5
// blends x 2 ME = 10 untextured and 5 x 2 TM x 3 MO x 2 ME = 60 textured make 70. Sprites have
// four such sets, and lines have 2 x 2 x 5 x 2 = 40.
TEST(GpuCommandTable, FamilyListsHoldEveryMemberOnceUnderItsExactName) {
    const struct {
        GpuFamily family;
        uint32_t size;
        const char* pattern;
    } families[] = {
        {GpuFamily::flatTriangles, 70,
         "G_Command_DrawPolygon_NV3_G0_T[01]_BM(opaque|avg|add|sub|addq)_TM[01]_MO[012]_ME[01]"},
        {GpuFamily::flatQuads, 70,
         "G_Command_DrawPolygon_NV4_G0_T[01]_BM(opaque|avg|add|sub|addq)_TM[01]_MO[012]_ME[01]"},
        {GpuFamily::gouraudTriangles, 70,
         "G_Command_DrawPolygon_NV3_G1_T[01]_BM(opaque|avg|add|sub|addq)_TM[01]_MO[012]_ME[01]"},
        {GpuFamily::gouraudQuads, 70,
         "G_Command_DrawPolygon_NV4_G1_T[01]_BM(opaque|avg|add|sub|addq)_TM[01]_MO[012]_ME[01]"},
        {GpuFamily::lines, 40, "Command_DrawLine_P[01]_G[01]_BM(opaque|avg|add|sub|addq)_ME[01]"},
        {GpuFamily::sprites, 280,
         "Command_DrawSprite_S[0-3]_T[01]_BM(opaque|avg|add|sub|addq)_TM[01]_MO[012]_ME[01]"},
    };
    std::set<std::string> all;
    for (const auto& f : families) {
        const std::regex pattern(f.pattern);
        for (uint32_t i = 0; i < f.size; ++i) {
            const char* name = GPU_FamilyMemberName({f.family, static_cast<uint16_t>(i)});
            // Must come before the match and the std::string below, neither of which may be given
            // a null pointer; ASSERT leaves the test here.
            ASSERT_NE(name, nullptr);
            // regex_match demands that the whole name fits, so extra text before or after it fails
            // too.
            EXPECT_TRUE(std::regex_match(name, pattern)) << name;
            // Untextured members carry TM0 and MO0.
            const std::string n = name;
            // The pattern alone would also accept a name such as T0 with TM1 or MO2, a combination
            // that must not occur.
            if (n.find("_T0_") != std::string::npos) {
                EXPECT_NE(n.find("_TM0_MO0_"), std::string::npos) << n;
            }
            EXPECT_TRUE(all.insert(n).second) << "listed twice: " << n;
            EXPECT_NE(GPU_FamilyMemberHandler({f.family, static_cast<uint16_t>(i)}), nullptr) << n;
        }
        // The first index past the end must give null. This proves that the size is exact, and the
        // last test of this file relies on it to end its loop.
        EXPECT_EQ(GPU_FamilyMemberName({f.family, static_cast<uint16_t>(f.size)}), nullptr);
    }
    // 600 drawing members; with the 12 other handlers, 612 distinct handlers fill the table.
    EXPECT_EQ(all.size(), 600u);
    std::set<std::string> cells;
    for (uint32_t c = 0x20; c <= 0x7F; ++c) {
        for (int abr = 0; abr < 4; ++abr) {
            for (int column = 0; column < 8; ++column)
                cells.insert(cellName(c, abr, column));
        }
    }
    // Set equality works both ways: it fails for a member that no cell uses, and also for a cell
    // whose name is in no list, "(none)" included.
    EXPECT_EQ(cells, all) << "every member is reachable from some cell";
}

// The table has no empty drawing cell: each of the 32 cells of every drawing row holds the member that the
// selection rule names.
TEST(GpuCommandTable, NoDrawingCellIsEmpty) {
    // Goes from the rule's name straight to a handler, so the lookup from cell to member takes no
    // part and cannot hide an error of its own.
    std::map<std::string, CommandHandler> byName;
    for (GpuFamily family : {GpuFamily::flatTriangles, GpuFamily::flatQuads, GpuFamily::gouraudTriangles,
                             GpuFamily::gouraudQuads, GpuFamily::lines, GpuFamily::sprites}) {
        // Needs no size, because the name lookup returns null just past the last member of a
        // family.
        for (uint16_t i = 0; GPU_FamilyMemberName({family, i}) != nullptr; ++i)
            byName[GPU_FamilyMemberName({family, i})] = GPU_FamilyMemberHandler({family, i});
    }
    for (uint32_t c = 0x20; c <= 0x7F; ++c) {
        for (int abr = 0; abr < 4; ++abr) {
            for (int column = 0; column < 8; ++column) {
                const std::string name = ruleName(c, abr, column);
                const CommandHandler handler = Commands[c].handlers[abr][column];
                ASSERT_NE(handler, nullptr) << std::hex << c << " abr " << abr << " column " << column;
                // Has to come before the lookup below: operator[] would insert a null handler for
                // an unknown name and blur the reason for the failure.
                ASSERT_EQ(byName.count(name), 1u) << name;
                EXPECT_EQ(handler, byName[name]) << name;
            }
        }
    }
}

} // namespace
