// The "GPU" state section: a byte-exact round trip, the repairs a load makes, refused loads, and a seeded
// fuzz of corrupted sections followed by commands and the scanout (the sanitizers watch for accesses outside
// VRAM).
#include "gpu_test_support.h"

#include "core_stream_entries.h"
#include "emucore/state/emuss.h"
#include "log_capture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace gpu_test {
namespace {

using EntryPlace = zentrix::test::CoreStreamEntry;

std::vector<EntryPlace> entryPlaces(const std::vector<uint8_t>& blob) {
    return zentrix::test::coreStreamEntries(blob);
}

void patch(std::vector<uint8_t>& blob, const std::string& name, uint64_t value) {
    zentrix::test::patchCoreStream(blob, name, value);
}

uint64_t stored(const std::vector<uint8_t>& blob, const std::string& name) {
    return zentrix::test::storedInCoreStream(blob, name);
}

struct StateTest : GpuFixture {
    // A core with something in every part of the section.
    static void buildRichState() {
        for (uint32_t i = 0; i < 4096; ++i)
            GPU.GPURAM[(i * 2654435761u) % kGpuVramWords] = static_cast<uint16_t>(i * 31);
        gp1(0x03000000);
        gp1(0x05000000 | 100 | 7 << 10);
        gp1(0x06000000 | 0x260 | 0xC60 << 12);
        gp1(0x07000000 | 16 | 256 << 10);
        gp1(0x08000025);
        gp1(0x04000002);
        gp0({0xE1000000 | 0x7A5, 0xE2000000 | 0x12345, 0xE3000000 | 3 | 4 << 10, 0xE4000000 | 300 | 200 << 10,
             0xE5000000 | 0x3FFFFF, 0xE6000001});
        GPU.InQuad_F3Vertices[1] = PolyVertex{-5, 7, 1, 2, 3, 4, 5, {1.5f, 2.5f, 1.0f}};
        GPU.InPLine_PrevPoint = LineVertex{-100, 33, 1, 2, 3};
        GPU.killQuadPart = 1;
        GPU_ResetTS();
        GPU_Update(100000);
        gp0({0xA0000000, xy(10, 20), xy(5, 5), 0x11112222}); // an upload in progress
    }
};

TEST_F(StateTest, SaveAndLoadReproduceTheCoreByteForByte) {
    buildRichState();
    const std::vector<uint8_t> first = saveGpuState();
    std::vector<uint16_t> vramBefore(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    const uint32_t scanline = GPU.scanline;

    GPU_Power();
    ASSERT_NE(saveGpuState(), first);
    std::vector<uint8_t> blob = first;
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(saveGpuState(), first);
    EXPECT_EQ(std::vector<uint16_t>(GPU.GPURAM, GPU.GPURAM + kGpuVramWords), vramBefore);
    EXPECT_EQ(GPU.scanline, scanline);
    EXPECT_EQ(GPU.InCmd, kInCmdVramWrite);
    EXPECT_EQ(GPU.InQuad_F3Vertices[1].precise[1], 2.5f);
    // The derived window values are recomputed from the loaded registers.
    EXPECT_EQ(GPU.texWindowMaskX, ~(uint32_t{GPU.tww} << 3));
    // The upload goes on where it was, with the loaded mask bit.
    gp0(0x00330044);
    EXPECT_EQ(vram(12, 20), 0x8044);
    EXPECT_EQ(vram(13, 20), 0x8033);
}

TEST_F(StateTest, SectionEntriesStandInTheirOrderWithTheirSizes) {
    const std::vector<EntryPlace> places = entryPlaces(saveGpuState());
    ASSERT_EQ(places.size(), 97u);
    EXPECT_EQ(places.front().name, "&GPURAM[0][0]");
    EXPECT_EQ(places.front().size, 1048576u);
    EXPECT_EQ(places[23].name, "&BlitterFIFO.data[0]");
    EXPECT_EQ(places[23].size, 128u);
    EXPECT_EQ(places[35].name, "InQuad_F3Vertices[0].x");
    EXPECT_EQ(places[64].name, "InQuad_F3Vertices[2].precise[2]");
    EXPECT_EQ(places[65].name, "InPLine_PrevPoint.x");
    EXPECT_EQ(places[93].name, "GPUClockCounter");
    EXPECT_EQ(places[93].size, 8u);
    EXPECT_EQ(places.back().name, "DrawTimeAvail");
    const std::vector<uint8_t> blob = saveGpuState();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data())), "GPU");
}

TEST_F(StateTest, CachesKeepTheirContentsAcrossALoad) {
    std::vector<uint8_t> blob = saveGpuState();
    GPU.CLUT_Cache[5] = 0x1234;
    GPU.CLUT_Cache_Tag = 0x10007;
    GPU.TexCache[9].Tag = 44;
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.CLUT_Cache[5], 0x1234);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10007u);
    EXPECT_EQ(GPU.TexCache[9].Tag, 44u);
}

// The window registers hold 5 bits each: a window stored wider is held to them, so a textured draw after the
// load samples the window GP0 0xE2 would have set, and the draw state it leaves is one a register can hold.
TEST_F(StateTest, ALoadedWindowIsHeldToItsRegisters) {
    GPU_Power();
    zentrix_gpu_grant_drawtime();
    std::vector<uint8_t> blob = saveGpuState();
    patch(blob, "tww", 0x21);
    patch(blob, "twh", 0xFF);
    patch(blob, "twx", 0x3F);
    patch(blob, "twy", 0xE0);
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.tww, 0x01);
    EXPECT_EQ(GPU.twh, 0x1F);
    EXPECT_EQ(GPU.twx, 0x1F);
    EXPECT_EQ(GPU.twy, 0x00);
    // Direct texels of page 0: the 8-wide window at column 8 repeats columns 8-15, the 256-high one at row 0
    // keeps rows 0-7 of each 256.
    for (uint32_t x = 0; x < 16; ++x)
        vram(x, 3) = static_cast<uint16_t>(0x100 + x);
    gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
    gp0({0xE1000000 | 2 << 7, 0x65000000, pos(0, 100), tex(0, 3), xy(16, 1)});
    for (uint32_t x = 0; x < 16; ++x)
        EXPECT_EQ(vram(x, 100), 0x100 + 8 + (x & 7)) << "column " << x;
    std::vector<uint8_t> again = saveGpuState();
    EXPECT_EQ(stored(again, "tww"), 0x01u);
    ASSERT_EQ(loadGpuState(again), 1);
}

struct RepairCase {
    const char* entry;
    uint64_t stored;
    std::function<bool()> holds;
};

class StateRepairTest : public StateTest, public ::testing::WithParamInterface<RepairCase> {};

// Each entry is loaded as the load's own list of fix-ups gives it: masked or ended where the list or a kept
// mend does so, a flag as 0 or 1, and unchanged otherwise.
TEST_P(StateRepairTest, LoadGivesTheValueItsListedFixUp) {
    const RepairCase& c = GetParam();
    std::vector<uint8_t> blob = saveGpuState();
    patch(blob, c.entry, c.stored);
    ASSERT_EQ(loadGpuState(blob), 1) << c.entry;
    EXPECT_TRUE(c.holds()) << c.entry << " stored as " << c.stored;
}

const RepairCase kRepairCases[] = {
    // The load's own fix-ups.
    {"BlitterFIFO.in_count", 33, [] { return GPU_BlitterFIFO.in_count == 0; }},
    {"BlitterFIFO.in_count", 32, [] { return GPU_BlitterFIFO.in_count == 32; }}, // full, positions equal
    {"BlitterFIFO.read_pos", 32, [] { return GPU_BlitterFIFO.read_pos == 0; }},
    {"BlitterFIFO.write_pos", 0xFFFFFFE0, [] { return GPU_BlitterFIFO.write_pos == 0; }},
    {"TexPageX", 0xFFFF, [] { return GPU.TexPageX == 0x3C0; }},
    {"TexPageY", 0xFFFF, [] { return GPU.TexPageY == 0x100; }},
    {"abr", 7, [] { return GPU.abr == 3; }},
    {"TexMode", 0x12, [] { return GPU.TexMode == 2; }},
    {"ClipX1", 0xFFFFFFFF, [] { return GPU.ClipX1 == 0x3FF; }},
    {"ClipY0", 0x80000400, [] { return GPU.ClipY0 == 0; }},
    {"OffsX", 0x7FF, [] { return GPU.OffsX == -1; }},
    {"OffsY", 0x12345400, [] { return GPU.OffsY == -1024; }},
    {"HorizStart", 0xFFFFF, [] { return GPU.HorizStart == 0xFFF; }},
    {"DisplayFB_CurLineYReadout", 0xFFFF, [] { return GPU.DisplayFB_CurLineYReadout == 0x1FF; }},
    {"DisplayFB_CurYOffset", 0x12345, [] { return GPU.DisplayFB_CurYOffset == 0x145; }},
    // Mends kept: values the presenter, the timing, a continuation or the frame records could not use
    // safely. The derived window values follow the held window.
    {"tww", 0xFF, [] { return GPU.tww == 0x1F && GPU.texWindowMaskX == ~(0x1Fu << 3); }},
    {"twy", 0x25, [] { return GPU.twy == 0x05; }},
    {"VertEnd", 0xFFFFF, [] { return GPU.VertEnd == 0x3FF; }},
    {"DisplayFB_XStart", 0xFFFF, [] { return GPU.DisplayFB_XStart == 0x3FE; }},
    {"GPUClockCounter", 0xFFFFFFFFFFull, [] { return GPU.GPUClockCounter == 0xFFFF; }},
    {"LinePhase", 2, [] { return GPU.LinePhase == 0; }},
    {"InCmd", 4, [] { return GPU.InCmd == 0; }}, // a write whose rectangle is empty
    // Loaded unchanged (a flag as 0 or 1, as the stream reads every flag): every use masks what it indexes
    // by.
    {"MaskSetOR", 0xFFFFFFFF, [] { return GPU.MaskSetOR == 0xFFFFFFFF; }},
    {"SpriteFlip", 0xFFFFFFFF, [] { return GPU.SpriteFlip == 0xFFFFFFFF; }},
    {"DMAControl", 0xFF, [] { return GPU.DMAControl == 0xFF; }},
    {"DisplayMode", 0x1FF, [] { return GPU.DisplayMode == 0x1FF; }},
    {"LinesPerField", 262, [] { return GPU.LinesPerField == 262; }},
    {"LinesPerField", 314, [] { return GPU.LinesPerField == 314; }},
    {"scanline", 500, [] { return GPU.scanline == 500; }},
    {"DotClockCounter", 77, [] { return GPU.DotClockCounter == 77; }},
    {"LineClockCounter", 0, [] { return GPU.LineClockCounter == 0; }},
    {"LineClockCounter", 3213, [] { return GPU.LineClockCounter == 3213; }},
    {"killQuadPart", 0xFF, [] { return GPU.killQuadPart == 0xFF; }},
    {"InQuad_F3Vertices[2].x", 0x7FFFFFFF, [] { return GPU.InQuad_F3Vertices[2].x == INT32_MAX; }},
    {"InQuad_F3Vertices[1].y", 0x80000000, [] { return GPU.InQuad_F3Vertices[1].y == INT32_MIN; }},
    {"InQuad_F3Vertices[0].r", 0x1FF, [] { return GPU.InQuad_F3Vertices[0].r == 0x1FF; }},
    {"InQuad_F3Vertices[1].u", 0x12345, [] { return GPU.InQuad_F3Vertices[1].u == 0x12345; }},
    {"InQuad_F3Vertices[2].v", 0xFFFFFE00, [] { return GPU.InQuad_F3Vertices[2].v == -512; }},
    {"InQuad_F3Vertices[1].b", 0xFFFFFFFF, [] { return GPU.InQuad_F3Vertices[1].b == -1; }},
    {"InQuad_clut", 0xFFFFFFFF, [] { return GPU.InQuad_clut == 0xFFFFFFFF; }},
    {"FBRW_W", 5000, [] { return GPU.FBRW_W == 5000; }},
    {"FBRW_H", 600, [] { return GPU.FBRW_H == 600; }},
    {"dtd", 0x80, [] { return GPU.dtd == 1; }},
};

INSTANTIATE_TEST_SUITE_P(Entries, StateRepairTest, ::testing::ValuesIn(kRepairCases));

TEST_F(StateTest, MultiWordStateThatMatchesItsCommandSurvives) {
    GPU.InCmd = kInCmdQuadHalf;
    GPU.InCmd_CC = 0x2C;
    std::vector<uint8_t> blob = saveGpuState();
    GPU_Power();
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);

    GPU.InCmd = kInCmdQuadHalf;
    GPU.InCmd_CC = 0x48; // a poly-line's byte
    blob = saveGpuState();
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
}

// A quad saved between its passes resumes with its held vertices as stored, whatever their width: colours
// and texels past 8 bits are stepped in wrapping arithmetic and read by their top byte, and vertices too far
// apart for the size limits are dropped (the sanitizers watch each second pass for an overflow).
TEST_F(StateTest, QuadResumesWithItsHeldVerticesAsStored) {
    struct Patch {
        const char* entry;
        uint64_t value;
    };
    const struct {
        const char* what;
        std::vector<uint32_t> first, second;
        std::vector<Patch> patches;
        bool drawn;
        uint16_t at12;      // the pixel (12, 12), inside the second half only
        int64_t passCharge; // the second pass's own charge, before the rasterizer's
    } cases[] = {
        {"flat colours past 8 bits",
         {0x2800FF00, pos(0, 0), pos(16, 0), pos(0, 16)},
         {pos(16, 16)},
         {{"InQuad_F3Vertices[2].r", 0x1FF},
          {"InQuad_F3Vertices[2].g", 0x100},
          {"InQuad_F3Vertices[2].b", 0x7}},
         true,
         0x001F,
         46},
        {"textured gouraud colours and texels past 8 bits",
         {0x3C808080, pos(0, 0), tex(0, 0), 0x00808080, pos(16, 0), tex(15, 0, 2 << 7 | 4), 0x00808080,
          pos(0, 16), tex(0, 15)},
         {0x00808080, pos(16, 16), tex(15, 15)},
         {{"InQuad_F3Vertices[1].r", 0x7FFFFFFF},
          {"InQuad_F3Vertices[2].g", 0x80000000},
          {"InQuad_F3Vertices[1].u", 0x80000000},
          {"InQuad_F3Vertices[2].v", 0x7FFFFFFF}},
         true,
         0,
         46 + 450},
        {"vertices past the size limits",
         {0x2800FF00, pos(0, 0), pos(16, 0), pos(0, 16)},
         {pos(16, 16)},
         {{"InQuad_F3Vertices[1].x", 0x7FFFFFFF}, {"InQuad_F3Vertices[2].y", 0x80000000}},
         false,
         0,
         46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        // Texels that draw, wherever a texel coordinate's top byte points in the page at (256, 0).
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 256; x < 512; ++x)
                vram(x, y) = 0x1234;
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0(std::span<const uint32_t>(c.first));
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        std::vector<uint8_t> blob = saveGpuState();
        for (const Patch& p : c.patches)
            patch(blob, p.entry, p.value);
        const std::vector<uint16_t> afterFirst = vramCopy();
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        ASSERT_EQ(loadGpuState(blob), 1);
        for (const Patch& p : c.patches) {
            const PolyVertex& held = GPU.InQuad_F3Vertices[p.entry[18] - '0'];
            const std::string field(p.entry + 21);
            const int32_t loaded = field == "x"   ? held.x
                                   : field == "y" ? held.y
                                   : field == "u" ? held.u
                                   : field == "v" ? held.v
                                   : field == "r" ? held.r
                                   : field == "g" ? held.g
                                                  : held.b;
            EXPECT_EQ(static_cast<uint32_t>(loaded), p.value) << p.entry << " loads as stored";
        }
        const int64_t charged = sendCharged(std::span<const uint32_t>(c.second));
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        // A drawn half's rows and spans charge on top of the pass; a dropped one charges the pass alone.
        if (c.drawn) {
            EXPECT_GT(charged, c.passCharge);
        } else {
            EXPECT_EQ(charged, c.passCharge);
        }
        EXPECT_EQ(GPU.killQuadPart, c.drawn ? 0u : 2u);
        if (c.at12 != 0 || !c.drawn) {
            EXPECT_EQ(vram(12, 12), c.at12);
        }
        // Nothing outside the quad's square changes, drawn or not.
        for (uint32_t y = 0; y < 512; ++y) {
            for (uint32_t x = 0; x < 1024; ++x) {
                if (x <= 16 && y <= 16) continue;
                ASSERT_EQ(vram(x, y), afterFirst[y * 1024 + x]) << "column " << x << ", row " << y;
            }
        }
    }
}

// A quad saved between its passes resumes with its held vertices as they were stored, whatever they hold:
// a held vertex out of range makes the second half too large, which is dropped, and held colours and texel
// coordinates beyond a byte are drawn with (the sanitizers watch the tables they step through).
TEST_F(StateTest, GouraudQuadResumesWithItsHeldVerticesAsStored) {
    struct HeldCase {
        const char* name;
        uint8_t command;
        const char* entry;
        uint64_t value;
        bool drawn;
    };
    const HeldCase cases[] = {
        {"as saved, untextured", 0x38, "InQuad_F3Vertices[1].r", 0x40, true},
        {"as saved, textured", 0x3E, "InQuad_F3Vertices[1].u", 30, true},
        {"a column 4096 further on", 0x38, "InQuad_F3Vertices[1].x", 0x1000 + 40, false},
        {"the last column", 0x3E, "InQuad_F3Vertices[2].x", 0x7FFFFFFF, false},
        {"the first row", 0x3C, "InQuad_F3Vertices[1].y", 0x80000000, false},
        {"colours past a byte", 0x38, "InQuad_F3Vertices[1].r", 0x1FF, true},
        {"a colour of the sign bit", 0x3E, "InQuad_F3Vertices[2].b", 0x80000000, true},
        {"texel coordinates past a byte", 0x3E, "InQuad_F3Vertices[1].u", 0x12345, true},
        {"a negative texel row", 0x3C, "InQuad_F3Vertices[2].v", 0xFFFFFE00, true},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        // Direct texels wherever the page at (960, 256) may reach.
        std::fill_n(&vram(0, 256), 256 * 1024, uint16_t{0x0421});
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        const bool textured = (c.command & 4) != 0;
        const uint32_t page = 15 | 1 << 4 | 2 << 7 | 1 << 5;
        const auto vertex = [&](std::vector<uint32_t>& w, uint32_t colour, int32_t x, int32_t y, uint32_t u,
                                uint32_t v, uint32_t high) {
            w.push_back(colour);
            w.push_back(pos(x, y));
            if (textured) w.push_back(tex(u, v, high));
        };
        std::vector<uint32_t> first;
        vertex(first, 0x00102030, 10, 10, 0, 0, 0);
        first[0] |= static_cast<uint32_t>(c.command) << 24;
        vertex(first, 0x00304050, 40, 10, 30, 0, page);
        vertex(first, 0x00506070, 10, 40, 0, 30, 0);
        std::vector<uint32_t> second;
        vertex(second, 0x00708090, 40, 40, 30, 30, 0);
        for (uint32_t w : first)
            gp0(w);
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);

        std::vector<uint8_t> blob = saveGpuState();
        patch(blob, c.entry, c.value);
        ASSERT_EQ(loadGpuState(blob), 1);
        EXPECT_EQ(stored(saveGpuState(), c.entry), c.value) << "loaded as stored";
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        // (35, 35) lies in the second half only.
        const uint16_t before = vram(35, 35);
        for (uint32_t w : second)
            gp0(w);
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        EXPECT_EQ(GPU.killQuadPart, c.drawn ? 0u : 2u);
        EXPECT_EQ(vram(35, 35) != before, c.drawn);
    }
}

// A transfer goes on whatever its command byte: only its cursor decides where its pixels go.
TEST_F(StateTest, TransferWithAnotherCommandByteGoesOn) {
    gp0({0xA0000000, xy(10, 20), xy(4, 4)});
    std::vector<uint8_t> blob = saveGpuState();
    patch(blob, "InCmd_CC", 0x02);
    GPU_Power();
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdVramWrite);
    gp0(0x00330044);
    EXPECT_EQ(vram(10, 20), 0x0044);
    EXPECT_EQ(vram(11, 20), 0x0033);
}

TEST_F(StateTest, TransferWhoseCursorLeftItsRectangleEnds) {
    gp0({0xA0000000, xy(10, 20), xy(4, 4)});
    std::vector<uint8_t> blob = saveGpuState();
    patch(blob, "FBRW_CurX", 500);
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
}

// A continuation whose command byte would run a handler of another kind (which would read more words than
// the continuation pops), or a transfer that could never end, is ended: its queued words go, the draw-time
// budget stays as saved, nothing is logged, and the next word starts a command of its own.
TEST_F(StateTest, ContinuationThatCannotGoOnEndsQuietly) {
    const struct {
        const char* what;
        uint8_t inCmd;
        uint8_t command;
        uint32_t cursorX;
    } cases[] = {
        {"a quad's second half under a poly-line's byte", kInCmdQuadHalf, 0x48, 10},
        {"a quad's second half under a triangle's byte", kInCmdQuadHalf, 0x20, 10},
        {"a poly-line vertex under a quad's byte", kInCmdPolyLine, 0x28, 10},
        {"a poly-line vertex under a fill's byte", kInCmdPolyLine, 0x02, 10},
        {"an upload whose cursor left its rectangle", kInCmdVramWrite, 0xA0, 500},
    };
    for (const auto& c : cases) {
        gp0({0xA0000000, xy(10, 20), xy(4, 4)});
        GPU.DrawTimeAvail = -77;
        GPU.InCmd = c.inCmd;
        GPU.InCmd_CC = c.command;
        GPU.FBRW_CurX = c.cursorX;
        // A word queued for the continuation, put in place without running it.
        GpuBlitterFifo& f = GPU_BlitterFIFO;
        f.data[f.write_pos] = 0x12345678;
        f.write_pos = (f.write_pos + 1) & 31;
        ++f.in_count;
        std::vector<uint8_t> blob = saveGpuState();
        GPU_Power();
        zentrix::test::LogCapture log;
        ASSERT_EQ(loadGpuState(blob), 1) << c.what;
        EXPECT_EQ(GPU.InCmd, kInCmdNone) << c.what;
        EXPECT_EQ(GPU_BlitterFIFO.in_count, 0u) << c.what;
        EXPECT_EQ(GPU.DrawTimeAvail, -77) << c.what;
        EXPECT_TRUE(log.lines.empty()) << c.what << ": " << (log.lines.empty() ? "" : log.lines.front());
        zentrix_gpu_grant_drawtime();
        gp0({0x020000FF, xy(16, 16), xy(16, 1)});
        EXPECT_EQ(vram(16, 16), 0x001F) << c.what;
        GPU_Power();
    }
}

TEST_F(StateTest, RefusedLoadsChangeNothing) {
    gp0(0xE3000000 | 9);
    std::vector<uint8_t> good = saveGpuState();
    gp0(0xE3000000 | 77);
    vram(3, 3) = 0x5555;
    const std::vector<uint8_t> before = saveGpuState();

    // Values no console holds: a field count of neither standard (among them one that ends no field for up
    // to 2^32 lines, and one of no lines, which would divide by zero), a line clock past its phase, FIFO
    // positions that disagree with the count, a multi-word state the dispatch does not know, a transfer its
    // setup command could not give.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, uint64_t>> patches;
    } refused[] = {
        {"a field of no lines", {{"LinesPerField", 0}}},
        {"a field of 2^32 - 1 lines", {{"LinesPerField", 0xFFFFFFFF}}},
        {"a field of 261 lines", {{"LinesPerField", 261}}},
        {"a field of 264 lines", {{"LinesPerField", 264}}},
        {"a field of 311 lines", {{"LinesPerField", 311}}},
        {"a field of 315 lines", {{"LinesPerField", 315}}},
        {"a line clock of 2^32 - 1", {{"LineClockCounter", 0xFFFFFFFF}, {"LinePhase", 0}}},
        {"a line clock past a line", {{"LineClockCounter", 3214}, {"LinePhase", 0}}},
        {"a line clock past a blank", {{"LineClockCounter", 201}, {"LinePhase", 1}}},
        {"a read past the write with nothing queued",
         {{"BlitterFIFO.read_pos", 0x1C}, {"BlitterFIFO.write_pos", 0}, {"BlitterFIFO.in_count", 0}}},
        {"three words queued between equal positions",
         {{"BlitterFIFO.read_pos", 5}, {"BlitterFIFO.write_pos", 5}, {"BlitterFIFO.in_count", 3}}},
        {"a multi-word state of 3", {{"InCmd", 3}}},
        {"a multi-word state of 0x10", {{"InCmd", 0x10}}},
        {"an endless upload",
         {{"InCmd", 4}, {"FBRW_X", 0}, {"FBRW_Y", 0}, {"FBRW_W", 0xFFFFFF00}, {"FBRW_H", 0xFFFFFF00},
          {"FBRW_CurX", 16}, {"FBRW_CurY", 16}}},
        {"an upload 1025 wide", {{"InCmd", 4}, {"FBRW_W", 1025}, {"FBRW_H", 4}, {"FBRW_CurX", 0}, {"FBRW_CurY", 0}}},
        {"a read-back 513 high", {{"InCmd", 8}, {"FBRW_W", 4}, {"FBRW_H", 513}, {"FBRW_CurX", 0}, {"FBRW_CurY", 0}}},
        {"a read-back from row 1024",
         {{"InCmd", 8}, {"FBRW_Y", 1024}, {"FBRW_W", 4}, {"FBRW_H", 4}, {"FBRW_CurX", 0}, {"FBRW_CurY", 1025}}},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> bad = good;
        for (const auto& [name, value] : c.patches)
            patch(bad, name, value);
        EXPECT_EQ(loadGpuState(bad), 0) << c.what;
    }
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 5000);
    EXPECT_EQ(loadGpuState(truncated), 0);
    std::vector<uint8_t> otherName = good;
    otherName[0] = 'X';
    EXPECT_EQ(loadGpuState(otherName), 0);

    EXPECT_EQ(saveGpuState(), before);
    EXPECT_EQ(GPU.ClipX0, 77);
}

// Runs the fill, the copy, both transfers, the draw-mode commands, random GP0 words (which may start any
// other command), GP1 0x01 to 0x10 and the scanout on whatever state a load left.
void exercise(std::mt19937& rng, GpuFrameDescriptor& frame) {
    const auto any = [&] { return static_cast<uint32_t>(rng()); };
    // Positions anywhere, sizes masked small (though a copy's or a transfer's size of 0 is the whole axis):
    // the point is where the state leads, not how much is drawn.
    GpuFixture::gp0({0x02000000 | (any() & 0xFFFFFF), any(), any() & 0x003F003F});
    GpuFixture::gp0({0x80000000, any(), any(), any() & 0x003F003F});
    GpuFixture::gp0({0xA0000000, any(), any() & 0x00030003, any(), any(), any()});
    GpuFixture::gp1(0x01000000);
    GpuFixture::gp0({0xC0000000, any(), any() & 0x00030003});
    for (int i = 0; i < 6; ++i)
        GpuFixture::read();
    GpuFixture::gp1(0x01000000);
    for (uint32_t c = 0xE1; c <= 0xE6; ++c)
        GpuFixture::gp0(c << 24 | (any() & 0xFFFFFF));
    for (int i = 0; i < 8; ++i)
        GpuFixture::gp0(any());
    for (uint32_t c = 2; c <= 0x10; ++c)
        GpuFixture::gp1(c << 24 | (any() & 0xFFFFFF));
    GpuFixture::status();
    GPU_StartFrame(&frame);
    GPU_ResetTS();
    GPU_Update(20000 + (any() & 0xFFFF));
}

TEST_F(StateTest, FuzzedSectionsNeverLeadOutsideVram) {
    buildRichState();
    const std::vector<uint8_t> base = saveGpuState();
    const std::vector<EntryPlace> places = entryPlaces(base);
    std::vector<uint32_t> pixels(1024 * 512);
    std::vector<int32_t> widths(512);
    GpuFrameDescriptor frame{pixels.data(), 1024, 512, 1024, 0, 0, 1024, 512, widths.data(), 0, 0};

    uint64_t first = 1, count = 100;
    if (const char* seeds = std::getenv("GPU_STATE_FUZZ_SEEDS")) {
        count = std::strtoull(seeds, nullptr, 10);
        first = 1000;
    }
    std::vector<uint8_t> blob;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        blob.assign(base.begin(), base.end());
        // Overwrite a few of the scalar entries (everything but VRAM) with random bytes or extreme values.
        const int changes = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < changes; ++k) {
            const EntryPlace& p = places[1 + rng() % (places.size() - 1)];
            for (uint32_t b = 0; b < p.size; ++b) {
                const uint32_t choice = rng() % 4;
                blob[p.offset + b] = choice == 0 ? 0x00 : choice == 1 ? 0xFF : static_cast<uint8_t>(rng());
            }
        }
        if (rng() % 4 == 0) patch(blob, "LinesPerField", 262 + rng() % 2);
        const int loaded = loadGpuState(blob);
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (loaded == 1) {
            ASSERT_LT(GPU.abr, 4u);
            ASSERT_LT(GPU.TexMode, 4u);
            ASSERT_LE(GPU_BlitterFIFO.in_count, 32u);
            ASSERT_LT(GPU_BlitterFIFO.read_pos, 32u);
            // A multi-word state is kept as stored, or ended when its command or cursor cannot continue it.
            ASSERT_TRUE(GPU.InCmd == stored(blob, "InCmd") || GPU.InCmd == 0);
            ASSERT_NE(GPU.LinesPerField, 0u);
            ASSERT_EQ(GPU.scanline, stored(blob, "scanline"));
        }
        exercise(rng, frame);
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace gpu_test
