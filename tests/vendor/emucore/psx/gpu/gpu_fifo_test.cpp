// The GP0 FIFO and its dispatch, the census, the GP1 control port, GPUSTAT, GPUREAD, power-on and the
// dither lookup.
#include "gpu_test_support.h"

#include "emucore/psx/gpu/gpu_internal.h"

#include <functional>
#include <iterator>

namespace gpu_test {
namespace {

using FifoTest = GpuFixture;

// A head command adds its own allowance to the sixteen words the FIFO holds, so a case with
// accepted 19 means an allowance of 3.
struct AllowanceCase {
    uint32_t head;
    uint32_t accepted; // words the FIFO takes before it refuses
};

class FifoAllowanceTest : public GpuFixture, public ::testing::WithParamInterface<AllowanceCase> {};

// Every count is a difference from a reading taken at the start, so the result doesn't hang on
// what the census held before. The negative budget has to be in place before the first word goes
// in, or a command could run as soon as its words are complete and leave the queue.
TEST_P(FifoAllowanceTest, HoldsSixteenPlusTheHeadCommandsAllowance) {
    const AllowanceCase c = GetParam();
    GPU.DrawTimeAvail = -1; // the head command waits for draw time, so every word stays queued
    const uint32_t dropped = census(kCensusDropped);
    const uint32_t accepted = census(kCensusAccepted);
    gp0(c.head);
    // Sends one word more than fits. For 0x80000000 that is the head and 18 zeros, 19 words: 18
    // are held and exactly one is dropped.
    for (uint32_t i = 1; i < c.accepted + 1; ++i)
        gp0(0x00000000);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), c.accepted);
    EXPECT_EQ(census(kCensusAccepted) - accepted, c.accepted);
    EXPECT_EQ(census(kCensusDropped) - dropped, 1u);
}

// Less the common sixteen, the allowances are 2 for 0x80, 3 for 0x02, 1 for 0x20, 2 for 0x68 and 3
// for 0x64.
INSTANTIATE_TEST_SUITE_P(Heads, FifoAllowanceTest,
                         ::testing::Values(AllowanceCase{0x80000000, 18}, AllowanceCase{0x02000000, 19},
                                           AllowanceCase{0x20000000, 17}, AllowanceCase{0x68000000, 18},
                                           AllowanceCase{0x64000000, 19}));

TEST_F(FifoTest, VramReadQueuesWordsUnprocessedAndDropsEveryWordAfterTheSixteenth) {
    // The three words of the read command are consumed when the transfer starts, so the depth
    // below counts just the words sent after it.
    gp0({0xC0000000, xy(0, 0), xy(4, 4)});
    ASSERT_EQ(GPU.InCmd, kInCmdVramRead);
    const uint32_t dropped = census(kCensusDropped);
    for (int i = 0; i < 20; ++i)
        gp0(0xE3000000);
    // No head allowance is added in this state: of twenty words sixteen are held and four dropped,
    // although each is a complete one-word command.
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 16u);
    EXPECT_EQ(census(kCensusDropped) - dropped, 4u);
    EXPECT_EQ(GPU.ClipX0, 0); // nothing ran
}

// Two commands meet the same negative budget. The clip command goes through and leaves the budget
// at -10; the mask setting stays queued and is counted as one stall.
TEST_F(FifoTest, NegativeBudgetHoldsCommandsExceptTheOnesThatRunStalled) {
    GPU.DrawTimeAvail = -10;
    const uint32_t stalled = census(kCensusStalled);
    gp0(0xE3000000 | 5 | 7 << 10); // clip 0 runs stalled and is not charged
    EXPECT_EQ(GPU.ClipX0, 5);
    EXPECT_EQ(GPU.ClipY0, 7);
    EXPECT_EQ(GPU.DrawTimeAvail, -10);
    gp0(0xE6000002); // mask setting waits
    EXPECT_EQ(GPU.MaskEvalAND, 0u);
    EXPECT_EQ(census(kCensusStalled) - stalled, 1u);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 1u);
    // Once the budget is positive, the held word runs in this ProcessFIFO call and pays its charge
    // of 2, which is why the budget ends 2 below the grant. Bit 1 of the word turns into 0x8000 in
    // MaskEvalAND.
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(GPU.MaskEvalAND, 0x8000u);
    EXPECT_EQ(GPU.DrawTimeAvail, kGpuDrawTimeGrant - 2);
}

// The state is poked in directly, as if a first segment had already been drawn, so each word sent
// is read as the continuation of a line and not as a new command.
TEST_F(FifoTest, PolyLineEndsAtItsTerminatorWordOnly) {
    GPU.InCmd = kInCmdPolyLine;
    GPU.InCmd_CC = 0x48;
    const uint32_t executed = census(kCensusExecuted);
    // The word is 0x5A0B5C0D. Only the top four bits of each half decide: masked with 0xF000F000
    // it gives 0x50005000, which ends the line.
    gp0(0x50005000 | 0x0A0B0C0D); // a terminator by its mask, whatever the other bits
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    // Ending a line is not counted as an executed command.
    EXPECT_EQ(census(kCensusExecuted), executed);

    GPU.InCmd = kInCmdPolyLine;
    GPU.InCmd_CC = 0x58; // gouraud: two words per vertex
    const uint32_t segments = census(kCensusPolyLineSegments);
    // The colour word alone must stay queued: a segment is drawn only when the position word that
    // belongs to it has arrived too.
    gp0(0x00FFFFFF);
    EXPECT_EQ(census(kCensusPolyLineSegments), segments);
    gp0(0x00100010);
    EXPECT_EQ(census(kCensusPolyLineSegments) - segments, 1u);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
}

// With the state set by hand there was no first pass, so the test looks at the count of second
// halves alone. Two of the three words leave it unchanged and the third sets the half off.
TEST_F(FifoTest, QuadSecondHalfWaitsForItsFourthVertex) {
    GPU.InCmd = kInCmdQuadHalf;
    GPU.InCmd_CC = 0x3C; // textured gouraud quad: colour, position, texture word
    const uint32_t halves = census(kCensusQuadHalves);
    gp0({0x00808080, xy(1, 1)});
    EXPECT_EQ(census(kCensusQuadHalves), halves);
    gp0(0x00000000);
    EXPECT_EQ(census(kCensusQuadHalves) - halves, 1u);
}

// A flat textured polygon carries its page in the high half of word 4. The registers are read
// after the polygon has run, so they also show that the page outlasts the command.
TEST_F(FifoTest, TexturedPolygonAppliesItsPageBeforeDispatchAndKeepsIt) {
    const uint32_t page = 3 | 1u << 4 | 2u << 5 | 1u << 7; // x 192, y 256, subtract, 8-bit
    const uint32_t polygons = census(kCensusPolygons);
    gp0({0x24808080, xy(0, 0), 0x00000000, xy(10, 0), page << 16, xy(0, 10), 0x00000000});
    // The page halfword is 0xD3: the low four bits give 3 * 64 = 192, bit 4 gives row 256, bits
    // 5-6 give blend 2 and bits 7-8 give texture mode 1.
    EXPECT_EQ(GPU.TexPageX, 192u);
    EXPECT_EQ(GPU.TexPageY, 256u);
    EXPECT_EQ(GPU.abr, 2u);
    EXPECT_EQ(GPU.TexMode, 1u);
    EXPECT_EQ(census(kCensusPolygons) - polygons, 1u);
    // Gouraud textured polygons take the page from word 5.
    gp0({0x34808080, xy(0, 0), 0x00000000, 0x00808080, xy(10, 0), 0x0005u << 16, 0x00808080, xy(0, 10), 0});
    EXPECT_EQ(GPU.TexPageX, 320u);
    EXPECT_EQ(GPU.abr, 0u);
}

// Each command here finds its words complete and runs at once, so the accepted and executed totals
// can be added up by hand. A changed command list needs both totals changed.
TEST_F(FifoTest, CensusCountsEachCommandClass) {
    uint64_t before[kCensusCount];
    std::copy(std::begin(zentrix_gpu_census), std::end(zentrix_gpu_census), before);
    gp0(0x00000000);                           // nop
    gp0(0x01000000);                           // clear cache
    gp0({0x02000000, 0, xy(16, 1)});           // fill
    gp0({0x80000000, 0, xy(0, 8), xy(1, 1)});  // copy
    gp0({0xE1000000, 0xE2000000, 0xE5000000}); // draw modes
    gp0(0x1F000000);                           // interrupt request: "any other"
    gp0({0x40000000, xy(0, 0), xy(2, 2)});     // line
    const auto delta = [&](GpuCensus i) { return zentrix_gpu_census[i] - before[i]; };
    // Clearing the cache counts as a nop, beside the real one.
    EXPECT_EQ(delta(kCensusNops), 2u);
    EXPECT_EQ(delta(kCensusFills), 1u);
    EXPECT_EQ(delta(kCensusTransfers), 1u);
    EXPECT_EQ(delta(kCensusDrawModes), 3u);
    EXPECT_EQ(delta(kCensusOther), 1u);
    // This slot holds the last command byte of the "other" class and not a count, so it is
    // compared as it stands, without the earlier reading.
    EXPECT_EQ(zentrix_gpu_census[kCensusOtherLastByte], 0x1Fu);
    EXPECT_EQ(delta(kCensusLines), 1u);
    // Nine commands: nop, cache clear, fill, copy, three draw modes, interrupt request and line.
    // Their words add up to 1 + 1 + 3 + 4 + 3 + 1 + 3 = 16.
    EXPECT_EQ(delta(kCensusExecuted), 9u);
    EXPECT_EQ(delta(kCensusAccepted), 16u);
    EXPECT_EQ(GPU.IRQPending, 1);
}

// The census is exported as a plain array: its last two slots keep their numbers, 14 and 15.
TEST_F(FifoTest, CensusKeepsEmptyCellsInSlotFourteenAndStallsInSlotFifteen) {
    // Slots are addressed by number here, not by enumerator, so that renumbering the enumeration
    // makes this test fail.
    ASSERT_EQ(std::size(zentrix_gpu_census), 16u);
    uint64_t before[16];
    std::copy(std::begin(zentrix_gpu_census), std::end(zentrix_gpu_census), before);
    GPU.DrawTimeAvail = -1;
    gp0(0xE6000002); // waits for draw time
    EXPECT_EQ(zentrix_gpu_census[15] - before[15], 1u);
    EXPECT_EQ(zentrix_gpu_census[14] - before[14], 0u);
    zentrix_gpu_grant_drawtime();
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);

    // Every drawing cell of the product's table holds its member, so a row with empty cells shows the rule.
    static int calls = 0;
    // The spy captures nothing and can reach the counter only because it is static. A static keeps
    // its value between runs in one process, hence the reset.
    calls = 0;
    const CommandHandler spy = [](GpuCoreState*, const uint32_t*) { ++calls; };
    struct Case {
        uint8_t command;
        bool emptyPlain;  // the cell of the blend row and texture mode
        bool emptyMasked; // the same cell with the mask test
        uint32_t maskEval;
        uint64_t counted;
        int called;
    };
    // The plain cell is judged first: if it is empty the command is counted and not called, even
    // when the masked cell is filled (0x3C). With the mask test on, an empty masked cell counts as
    // well (0x20 with 1); with it off that cell plays no part (0x20 with 0). Commands 0x1F and
    // 0xE1 are not drawing commands, so their empty cells are not counted.
    const Case cases[] = {
        {0x7A, true, true, 0, 1, 0},   {0x7A, true, true, 1, 1, 0},  {0x20, false, true, 1, 1, 0},
        {0x3C, true, false, 1, 1, 0},  {0x1F, true, true, 0, 0, 0},  {0xE1, true, true, 0, 0, 0},
        {0x7A, false, false, 1, 0, 1}, {0x20, false, true, 0, 0, 1},
    };
    // Blend 2 and texture mode 1 select row 2, column 1; the mask test adds 4 to the column. These
    // are the two cells emptied below.
    GPU.abr = 2;
    GPU.TexMode = 1;
    const uint32_t words[16]{};
    // A new reading is needed, since the stall and the mask command above have already moved other
    // counters.
    std::copy(std::begin(zentrix_gpu_census), std::end(zentrix_gpu_census), before);
    for (const Case& c : cases) {
        // The row is rebuilt for each case and filled with the spy before cells are emptied, so no
        // empty cell carries over to the next case.
        CommandRow row{};
        for (auto& cells : row.handlers)
            for (CommandHandler& cell : cells)
                cell = spy;
        if (c.emptyPlain) row.handlers[2][1] = nullptr;
        if (c.emptyMasked) row.handlers[2][5] = nullptr;
        GPU.MaskEvalAND = c.maskEval;
        const uint64_t empty = zentrix_gpu_census[14];
        const int called = calls;
        // Calls the dispatcher's cell choice directly, past the FIFO and the budget, so nothing
        // but the row, the command byte and the three registers decides the outcome.
        gpu_detail::dispatchCell(GPU, row, c.command, words);
        EXPECT_EQ(zentrix_gpu_census[14] - empty, c.counted) << "command 0x" << std::hex << int{c.command};
        EXPECT_EQ(calls - called, c.called) << "command 0x" << std::hex << int{c.command};
    }
    // An empty cell moves no other counter.
    for (uint32_t i = 0; i < 16; ++i) {
        if (i != 14) {
            EXPECT_EQ(zentrix_gpu_census[i], before[i]) << "slot " << i;
        }
    }
}

// The optional first function prepares the state, the word is then written to GP1, and the second
// function answers whether the registers came out right.
struct Gp1Case {
    const char* name;
    uint32_t word;
    std::function<void()> before;
    std::function<bool()> holds;
};

class Gp1Test : public GpuFixture, public ::testing::WithParamInterface<Gp1Case> {};

// The core's register-change count as the case's word was written.
uint64_t gChangesBefore = 0;

TEST_P(Gp1Test, SetsItsRegisters) {
    const Gp1Case& c = GetParam();
    if (c.before) c.before();
    // Read after the preparation and right before the write, so that a difference of 1 or 0
    // belongs to the case's own word.
    gChangesBefore = zentrix_gpu_register_changes;
    gp1(c.word);
    EXPECT_TRUE(c.holds()) << c.name;
}

// Several words carry surplus bits to show what is masked off: direction 7 is kept as 3, and
// display mode 0x1FF as 0xFF.
const Gp1Case kGp1Cases[] = {
    {"reset", 0x00000000,
     [] {
         // Values that differ from the reset state, so a register the reset forgot would show.
         // killQuadPart and field are set for the opposite reason: the reset must leave them
         // alone.
         GPU.IRQPending = 1;
         GPU.DMAControl = 3;
         GPU.DisplayOff = 0;
         GPU.DisplayMode = 0x3F;
         GPU.TexPageX = 64;
         GPU.tww = 3;
         GPU.ClipX1 = 100;
         GPU.OffsX = -3;
         GPU.MaskEvalAND = 0x8000;
         GPU.DrawTimeAvail = -50;
         GPU.InCmd = kInCmdVramWrite;
         GPU.killQuadPart = 2;
         GPU.field = 1;
         GPU.CLUT_Cache_Tag = 5;
         GPU_BlitterFIFO.in_count = 3;
     },
     [] {
         // The negative budget is raised to 0, and an all-ones CLUT tag means that nothing is
         // cached.
         return GPU.IRQPending == 0 && GPU.DMAControl == 0 && GPU.DisplayOff == 1 && GPU.DisplayMode == 0 &&
                GPU.TexPageX == 0 && GPU.tww == 0 && GPU.ClipX1 == 0 && GPU.OffsX == 0 &&
                GPU.MaskEvalAND == 0 && GPU.DrawTimeAvail == 0 && GPU.InCmd == 0 && GPU.killQuadPart == 2 &&
                GPU.field == 1 && GPU.CLUT_Cache_Tag == 0xFFFFFFFFu && GPU_BlitterFIFO.in_count == 0 &&
                GPU.HorizStart == 0x200 && GPU.HorizEnd == 0xC00 && GPU.VertStart == 0x10 &&
                GPU.VertEnd == 0x100 && GPU.texWindowMaskX == 0xFFFFFFFFu && GPU.texWindowAddX == 0;
     }},
    {"command buffer reset keeps a positive budget", 0x01000000,
     [] {
         GPU.DrawTimeAvail = 77;
         GPU.InCmd = kInCmdQuadHalf;
         GPU.InCmd_CC = 0x28;
         GPU_BlitterFIFO.in_count = 2;
     },
     [] {
         // InCmd_CC keeps its old byte; clearing InCmd is enough to abandon the quad.
         return GPU.DrawTimeAvail == 77 && GPU.InCmd == 0 && GPU.InCmd_CC == 0x28 &&
                zentrix_gpu_fifo_depth() == 0;
     }},
    {"interrupt acknowledge", 0x02000000, [] { GPU.IRQPending = 1; }, [] { return GPU.IRQPending == 0; }},
    {"display on", 0x03000000, nullptr, [] { return GPU.DisplayOff == 0; }},
    {"display off", 0x03000003, [] { GPU.DisplayOff = 0; }, [] { return GPU.DisplayOff == 1; }},
    {"dma direction", 0x04000007, nullptr, [] { return GPU.DMAControl == 3; }},
    {"display start", 0x05000000 | 0x3FF | 0x1FF << 10, nullptr,
     [] {
         // Bit 0 of the column is dropped, so 0x3FF is stored as 0x3FE; the row keeps all nine
         // bits.
         return GPU.DisplayFB_XStart == 0x3FE && GPU.DisplayFB_YStart == 0x1FF && GPU.displayChangeCount > 0;
     }},
    {"horizontal range", 0x06000000 | 0x123 | 0xABC << 12, nullptr,
     [] { return GPU.HorizStart == 0x123 && GPU.HorizEnd == 0xABC; }},
    {"vertical range", 0x07000000 | 0x3FF | 0x155 << 10, nullptr,
     [] { return GPU.VertStart == 0x3FF && GPU.VertEnd == 0x155; }},
    {"display mode", 0x080001FF, nullptr,
     [] { return GPU.DisplayMode == 0xFF && zentrix_gpu_register_changes == gChangesBefore + 1; }},
    {"texture disable allowed", 0x09000001, nullptr, [] { return GPU.TexDisableAllowChange == 1; }},
    // An ignored command changes nothing, not even the count of register changes.
    {"0x0A is ignored", 0x0AFFFFFF, nullptr,
     [] {
         // Display off and direction 0 are the power-on values, here still unchanged after the
         // write.
         return GPU.DisplayOff == 1 && GPU.DMAControl == 0 && zentrix_gpu_register_changes == gChangesBefore;
     }},
    {"commands above 0x10 are ignored", 0x11000000, [] { GPU.DisplayMode = 5; },
     [] { return GPU.DisplayMode == 5 && zentrix_gpu_register_changes == gChangesBefore; }},
};

INSTANTIATE_TEST_SUITE_P(Commands, Gp1Test, ::testing::ValuesIn(kGp1Cases));

TEST_F(FifoTest, InformationRequestsAnswerThroughGpuread) {
    gp0({0xE2000000 | 1 | 2 << 5 | 3 << 10 | 4 << 15, 0xE3000000 | 10 | 20 << 10, 0xE4000000 | 30 | 40 << 10,
         0xE5000000 | (0x7FF & static_cast<uint32_t>(-2)) | 5 << 11});
    // The set high bits show how much of the buffer each answer replaces. Sub-commands 2 to 4
    // replace the low 20 bits and keep 0xFFF above them; sub-command 5 replaces 22 bits and keeps
    // 0xFFC. Its x offset of -2 comes back as 0x7FE.
    GPU.DataReadBufferEx = 0xFFF00000;
    const struct {
        uint32_t sub;
        uint32_t answer;
    } cases[] = {
        {2, 0xFFF00000 | 1 | 2 << 5 | 3 << 10 | 4 << 15},
        {3, 0xFFF00000 | 10 | 20 << 10},
        {4, 0xFFF00000 | 30 | 40 << 10},
        {5, 0xFFC00000 | 0x7FE | 5 << 11},
        {7, 2},
        {6, 2}, // ignored: the answer stays
        {8, 0},
    };
    // The order of the cases matters, because each answer is built on the buffer the one before
    // left: 6 shows "no change" only because 7 has just put 2 there.
    for (const auto& c : cases) {
        gp1(0x10000000 | c.sub);
        EXPECT_EQ(read(), c.answer) << "sub-command " << c.sub;
        EXPECT_EQ(GPU.DataReadBufferEx, c.answer) << "sub-command " << c.sub;
    }
}

struct StatusCase {
    const char* name;
    std::function<void()> setup;
    uint32_t bits;     // bits examined
    uint32_t expected; // their values
};

class StatusTest : public GpuFixture, public ::testing::WithParamInterface<StatusCase> {};

// Only the bits named by the mask are compared, so a case need not care what else its setup turns
// on in the status word.
TEST_P(StatusTest, ReportsItsBits) {
    const StatusCase& c = GetParam();
    c.setup();
    EXPECT_EQ(status() & c.bits, c.expected) << c.name << ": 0x" << std::hex << status();
}

// Most cases poke one register and look at the bit or field it feeds, for example TexPageX 15 * 64
// reads back as 15. The DMA and ready bits depend on the FIFO and the command state, so their
// cases send real words or set InCmd.
const StatusCase kStatusCases[] = {
    {"page x", [] { GPU.TexPageX = 15 * 64; }, 0xF, 0xF},
    {"page y", [] { GPU.TexPageY = 256; }, 1u << 4, 1u << 4},
    {"blend", [] { GPU.abr = 3; }, 3u << 5, 3u << 5},
    {"texture mode", [] { GPU.TexMode = 2; }, 3u << 7, 2u << 7},
    {"dither", [] { GPU.dtd = 1; }, 1u << 9, 1u << 9},
    {"draw to display", [] { GPU.dfe = 1; }, 1u << 10, 1u << 10},
    {"mask set", [] { GPU.MaskSetOR = 0x8000; }, 1u << 11, 1u << 11},
    {"mask check", [] { GPU.MaskEvalAND = 0x8000; }, 1u << 12, 1u << 12},
    {"not field, field 0", [] {}, 1u << 13, 1u << 13},
    {"not field, field 1", [] { GPU.field = 1; }, 1u << 13, 0},
    {"reverse flag", [] { GPU.DisplayMode = 0x80; }, 1u << 14, 1u << 14},
    {"texture disable", [] { GPU.TexDisable = 1; }, 1u << 15, 1u << 15},
    {"368 mode", [] { GPU.DisplayMode = 0x40; }, 1u << 16, 1u << 16},
    {"display mode bits", [] { GPU.DisplayMode = 0x3F; }, 0x3Fu << 17, 0x3Fu << 17},
    {"display off after power-on", [] {}, 1u << 23, 1u << 23},
    {"interrupt", [] { GPU.IRQPending = 1; }, 1u << 24, 1u << 24},
    // The DMA request follows the direction: never when off, while the 32-word ring is not full (1), as
    // bit 28 (2) and as bit 27 (3).
    {"no dma request with dma off", [] { GPU.DMAControl = 0; }, 1u << 25, 0},
    {"dma request with direction 1 and room", [] { GPU.DMAControl = 1; }, 1u << 25, 1u << 25},
    {"dma request bit", [] { GPU.DMAControl = 2; }, 1u << 25, 1u << 25},
    {"no dma request to the gpu during a quad's second half",
     [] {
         GPU.DMAControl = 2;
         GPU.InCmd = kInCmdQuadHalf;
     },
     1u << 25, 0},
    {"no dma request from the gpu without vram data", [] { GPU.DMAControl = 3; }, 1u << 25, 0},
    {"dma request from the gpu with vram data",
     [] {
         GPU.DMAControl = 3;
         GpuFixture::gp0({0xC0000000, 0, xy(2, 2)});
     },
     1u << 25, 1u << 25},
    {"ready for a command", [] {}, 1u << 26, 1u << 26},
    {"not ready with a negative budget", [] { GPU.DrawTimeAvail = -1; }, 1u << 26, 0},
    {"not ready with words queued", [] { GpuFixture::gp0(0x02000000); }, 1u << 26, 0},
    {"vram data ready",
     [] {
         GpuFixture::gp0({0xC0000000, 0, xy(2, 2)});
     },
     1u << 27, 1u << 27},
    {"dma ready with an empty fifo even during a vram write",
     [] {
         // The three header words are consumed when the write starts, which leaves the FIFO empty
         // while the pixels are still awaited.
         GpuFixture::gp0({0xA0000000, 0, xy(2, 2)});
     },
     1u << 28, 1u << 28},
    {"dma not ready during a quad's second half", [] { GPU.InCmd = kInCmdQuadHalf; }, 1u << 28, 0},
    {"dma not ready with words queued during a vram read",
     [] {
         GpuFixture::gp0({0xC0000000, 0, xy(2, 2)});
         GpuFixture::gp0(0);
     },
     1u << 28, 0},
    {"dma ready below the head's allowance",
     [] {
         GPU.DrawTimeAvail = -1;
         GpuFixture::gp0(0x02000000); // allowance 3, one word held
     },
     1u << 28, 1u << 28},
    {"dma not ready at the head's allowance",
     [] {
         // This bit drops long before the FIFO refuses words: three held words exceed the
         // allowance of 2, although 18 would be accepted for this head. The copy still lacks its
         // fourth word.
         GPU.DrawTimeAvail = -1;
         GpuFixture::gp0({0x80000000, 0, 0}); // allowance 2, three words held
     },
     1u << 28, 0},
    {"dma direction", [] { GPU.DMAControl = 3; }, 3u << 29, 3u << 29},
    {"read-out line parity", [] { GPU.DisplayFB_CurLineYReadout = 7; }, 1u << 31, 1u << 31},
};

INSTANTIATE_TEST_SUITE_P(Bits, StatusTest, ::testing::ValuesIn(kStatusCases));

// The low two bits of the address select the byte lane: a read at 6 shifts the status right by 16,
// a write at 5 shifts the value left by 8.
TEST_F(FifoTest, PortsShiftByTheirByteLane) {
    GPU.DisplayMode = 0x3F;
    EXPECT_EQ(GPU_Read(0, 6), status() >> 16);
    // The shifted word has 0 in its top byte, so it acts as the GP1 reset and clears the display
    // mode set above.
    GPU_Write(0, 5, 0x00000003); // byte lane 1: 0x0300, a GP1 0x00 word that is the reset
    EXPECT_EQ(GPU.DisplayMode, 0u);
}

TEST_F(FifoTest, GpureadAnswersTheReadBufferOutsideATransfer) {
    GPU.DataReadBuffer = 0x12345678;
    EXPECT_EQ(read(), 0x12345678u);
    EXPECT_EQ(GPU_ReadDMA(), 0x12345678u);
}

// State is first made different from its power-on value, so that the checks after GPU_Power see
// what it wrote and not what the fixture had already left.
TEST_F(FifoTest, PowerOnState) {
    GPU.InVBlank = 0;
    GPU.LineClockCounter = 5;
    GPU.scanline = 100;
    GPU.CLUT_Cache[3] = 9;
    GPU.TexCache[7].Data[1] = 0;
    vram(5, 5) = 0x1234;
    GPU_Power();
    EXPECT_EQ(vram(5, 5), 0);
    EXPECT_EQ(GPU.CLUT_Cache[3], 0);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu);
    EXPECT_EQ(GPU.TexCache[7].Data[1], 0xFFFF);
    EXPECT_EQ(GPU.TexCache[7].Tag, 0xFFFFFFFFu);
    EXPECT_EQ(GPU.InVBlank, 1);
    EXPECT_EQ(GPU.LinesPerField, 263u);
    EXPECT_EQ(GPU.LineClockCounter, 3212u);
    EXPECT_EQ(GPU.scanline, 0u);
    EXPECT_EQ(GPU.DrawTimeAvail, 0);
    EXPECT_EQ(GPU.DisplayOff, 1);
    EXPECT_EQ(GPU.VertEnd, 0x100u);
    EXPECT_EQ(GPU.killQuadPart, 0u);
    // The set bits are 28 and 26 (ready for DMA and for a command), 23 (display off) and 13 (the
    // inverse of field 0).
    EXPECT_EQ(status(), 0x14802000u); // display off, ready for commands and DMA, field 0
}

// The table is indexed by row, column and an unreduced colour value. The cell's offset is added
// before the shift by 3, and the result is held within 0 to 31.
TEST_F(FifoTest, DitherLookupClampsOffsetValues) {
    const struct {
        int y, x, value, expected;
    } cases[] = {
        {0, 0, 0, 0},    // -4 >> 3 is -1, clamped to 0
        {0, 0, 12, 1},   // (12 - 4) >> 3
        {2, 3, 255, 31}, // the undithered cell: value >> 3
        {2, 3, 511, 31}, // clamped to 31
        {3, 0, 5, 1},    // (5 + 3) >> 3
        {1, 2, 252, 31}, // (252 + 3) >> 3
        {1, 1, 7, 0},    // (7 - 2) >> 3
    };
    for (const auto& c : cases)
        EXPECT_EQ(GPU.DitherLUT[c.y][c.x][c.value], c.expected) << c.y << "," << c.x << " " << c.value;
    // The cell with offset 0 is checked over the whole index range: from 256 on, value >> 3 would
    // be 32 or more, so the upper half must read 31 throughout.
    for (int v = 0; v < 512; ++v)
        ASSERT_EQ(GPU.DitherLUT[2][3][v], std::min(v >> 3, 31));
}

} // namespace
} // namespace gpu_test
