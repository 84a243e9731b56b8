// The GP0 record tap: a corpus of GP0 streams fed through real GPU devices, scripted probes for the
// multi-word commands, save and resume, and seeded random streams that must never end the run.
#include "psx/gpu/gp0_draw_state.h"
#include "psx/gpu/gpu_device.h"

#include "emucore/psx/gpu/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>
#include <variant>

namespace {

using namespace psx::gpu;
using psx::present::FrameRecord;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;

void send(GpuDevice& d, std::initializer_list<std::uint32_t> words, const Gp0Origin& origin = {}) {
    for (std::uint32_t w : words)
        d.gp0(w, origin);
}

TEST(Gp0RecordTap, CorpusThroughARealDevice) {
    GpuDevice d;
    const Gp0Origin origin{0x80012340, 0x80012300, 7, std::nullopt};
    send(d, {0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000 | 8 | 4 << 11, 0xE6000001, 0xE2000421,
             0xE1000235});
    send(d, {0x02112233, 0x00200013, 0x00100021}, origin);                 // fill
    send(d, {0x80000000, 0x00000000, 0x01000100, 0x00020004});             // copy
    send(d, {0xA0000000, 0x00300040, 0x00010003, 0x22221111, 0x44443333}); // 3 x 1 upload
    send(d, {0x20FF0000, 0x00000000, 0x00000010, 0x00100000}, origin);     // flat triangle
    send(d, {0x40123456, 0x00010001, 0x00050005});                         // flat line
    send(d, {0x68AABBCC, 0x00030002});                                     // 1 x 1 sprite
    send(d, {0x01000000, 0x00000000, 0xE0000000, 0x1F000000});             // cache, nop, unused, IRQ
    ASSERT_TRUE(d.recordTap().inStepNow());
    FrameRecord r;
    d.sealRecord(r);
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.entries.size(), 6u);

    const auto& fill = std::get<VramFill>(r.entries[0]);
    EXPECT_EQ(fill.x, 0x10);
    EXPECT_EQ(fill.width, 0x30);
    EXPECT_EQ(fill.colour, (0x33 >> 3) | (0x22 >> 3) << 5 | (0x11 >> 3) << 10);
    const auto& copy = std::get<VramCopy>(r.entries[1]);
    EXPECT_EQ(copy.dstY, 0x100);
    EXPECT_TRUE(copy.maskSet);
    const auto& upload = std::get<VramUpload>(r.entries[2]);
    EXPECT_EQ(upload.x, 0x40);
    EXPECT_EQ(upload.y, 0x30);
    EXPECT_EQ((std::vector<std::uint16_t>(r.pixels(upload).begin(), r.pixels(upload).end())),
              (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333}));
    const auto& tri = std::get<DrawPrimitive>(r.entries[3]);
    EXPECT_EQ(tri.kind, 0);
    EXPECT_EQ(tri.vertices[1].x, 0x10 + 8) << "the drawing offset is added";
    EXPECT_EQ(tri.vertices[2].y, 0x10 + 4);
    EXPECT_EQ(tri.vertices[2].r, 0) << "flat: the first colour";
    EXPECT_EQ(tri.wordAddress, 0x80012340u);
    EXPECT_EQ(tri.packetAddress, 0x80012300u);
    EXPECT_EQ(tri.writer, 7u);
    EXPECT_EQ(tri.command, 0x20);
    EXPECT_EQ(tri.drawState.pageX, 5 * 64);
    EXPECT_EQ(tri.drawState.windowMaskX, 1);
    EXPECT_TRUE(tri.drawState.maskSet);
    const auto& line = std::get<DrawPrimitive>(r.entries[4]);
    EXPECT_EQ(line.kind, 1);
    EXPECT_EQ(line.vertices[1].x, 5 + 8);
    const auto& sprite = std::get<DrawPrimitive>(r.entries[5]);
    EXPECT_EQ(sprite.kind, 2);
    EXPECT_EQ(sprite.width, 1);
    EXPECT_EQ(sprite.vertices[0].x, 2 + 8);
}

TEST(Gp0RecordTap, UploadsSplitBySealsAndResets) {
    GpuDevice d;
    FrameRecord first, second;
    // A seal before the first data word keeps the record whole; pixels already received cut it.
    send(d, {0xA0000000, 0x00000000, 0x00010004});
    d.sealRecord(first);
    EXPECT_TRUE(first.complete);
    send(d, {0x00020001});
    d.sealRecord(first);
    EXPECT_FALSE(first.complete) << "the upload had pixels when sealed";
    send(d, {0x00040003});
    d.sealRecord(second);
    EXPECT_TRUE(second.complete);
    ASSERT_EQ(second.entries.size(), 1u);
    const auto& upload = std::get<VramUpload>(second.entries[0]);
    EXPECT_EQ((std::vector<std::uint16_t>(second.pixels(upload).begin(), second.pixels(upload).end())),
              (std::vector<std::uint16_t>{1, 2, 3, 4}));

    // GP1 0x01 before the first data word only returns to command framing.
    send(d, {0xA0000000, 0x00000000, 0x00010004});
    d.gp1(0x01000000, 0);
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::command);
    EXPECT_TRUE(d.recordTap().recordInProgress().complete);
    // After one it marks the record incomplete.
    send(d, {0xA0000000, 0x00000000, 0x00010004, 0x00020001});
    d.gp1(0x01000000, 0);
    EXPECT_FALSE(d.recordTap().recordInProgress().complete);
    EXPECT_TRUE(d.recordTap().inStepNow());
    send(d, {0x02000000, 0, 0x00010010});
    EXPECT_TRUE(d.recordTap().inStepNow());
}

TEST(Gp0RecordTap, VramReads) {
    GpuDevice d;
    send(d, {0xC0000000, 0x00000000, 0x00010004});
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::readBack);
    d.read();
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::readBack);
    d.read();
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::command) << "the read is drained";
    EXPECT_TRUE(d.recordTap().recordInProgress().complete);

    // A GP0 word during a read breaks the framing until the core is idle again.
    send(d, {0xC0000000, 0x00000000, 0x00010004});
    send(d, {0xE5000001});
    EXPECT_FALSE(d.recordTap().inStepNow());
    EXPECT_FALSE(d.recordTap().recordInProgress().complete);
    d.read();
    EXPECT_FALSE(d.recordTap().inStepNow());
    d.read();
    EXPECT_FALSE(d.recordTap().inStepNow()) << "the stray word still waits in the core's FIFO";
    d.status(0);
    d.status(10000); // time lets the core run it
    EXPECT_TRUE(d.recordTap().inStepNow()) << "the next probe with an idle core resynchronises";
    EXPECT_EQ(d.recordTap().mirror().drawState().offsetX, 1);
    FrameRecord r;
    d.sealRecord(r);
    d.sealRecord(r);
    EXPECT_TRUE(r.complete);
}

TEST(Gp0RecordTap, DroppedWordDesynchronises) {
    GpuDevice d;
    // A pending read holds the FIFO: of 40 more words the core keeps 16 and drops the rest.
    send(d, {0xC0000000, 0x00000000, 0x00010004});
    for (int i = 0; i < 40; ++i)
        d.gp0(0x28000000, {});
    EXPECT_FALSE(d.recordTap().recordInProgress().complete);
    d.gp1(0x01000000, 0);
    EXPECT_TRUE(d.recordTap().inStepNow());
}

// While the tap is in step, words that only queue in the core (but for a transfer's pixels and the words
// after a poly-line's first segment) take the device's short way to the tap, which holds only while the core
// agrees word for word. A word slipped into the core behind the tap's back makes the next word execute a
// command or leave a deeper FIFO than the tap framed: the tap must see it and fall out of step, as after
// every other disagreement. Untouched, such words give the whole primitive, each vertex with its place
// (WordsInsideACommandKeepTheirPlaces).
struct SlippedWordCase {
    const char* name;
    std::vector<std::uint32_t> before; // through the device
    std::vector<std::uint32_t> slipped; // straight into the core
    std::vector<std::uint32_t> after; // through the device
    bool stalled = false; // the slipped words wait behind a spent draw-time budget
};

class Gp0RecordTapSlippedWord : public testing::TestWithParam<SlippedWordCase> {};

TEST_P(Gp0RecordTapSlippedWord, TheTapFallsOutOfStep) {
    const SlippedWordCase& c = GetParam();
    GpuDevice d;
    for (std::uint32_t w : c.before)
        d.gp0(w, {});
    ASSERT_TRUE(d.recordTap().inStepNow());
    if (c.stalled) GPU.DrawTimeAvail = -1;
    for (std::uint32_t w : c.slipped)
        GPU_Write(0, 0, w);
    for (std::uint32_t w : c.after)
        d.gp0(w, {});
    EXPECT_FALSE(d.recordTap().recordInProgress().complete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gp0RecordTapSlippedWord,
    testing::Values(
        // One more vertex of the flat triangle is already in the core: the device's next word ends it there.
        SlippedWordCase{"ExecutesEarly", {0x20FF0000, 0x00000000}, {0x00000010}, {0x00100000}},
        // A shaded quad still short of its first half: one word more in the core than the tap framed.
        SlippedWordCase{"DeeperFifo", {0x38FF0000, 0x00000000}, {0x00FF00FF}, {0x00000010}},
        // Four words wait in the core until the next word's budget: the triangle runs and leaves two of
        // them and that word, the depth the tap framed, but a command ran.
        SlippedWordCase{"ExecutesAtTheFramedDepth",
                        {0x20FF0000, 0x00000000},
                        {0x00000010, 0x00100000, 0x00FF00FF, 0x00FF00FF},
                        {0x00000020},
                        true},
        // A command's first word takes the short way too (after a no-op word, through the device, which binds
        // it to the core): behind a word already waiting in the core it leaves a deeper FIFO than the one
        // word the tap framed,
        SlippedWordCase{"FirstWordDeeperFifo", {0x00000000}, {0x20FF0000}, {0x20FF0000, 0x00000000}},
        // and where the core holds a triangle short of its last vertex, it is that vertex and runs it.
        SlippedWordCase{"FirstWordEndsALeftover", {0x00000000}, {0x20FF0000, 0x00000000, 0x00000010}, {0x28FF0000}},
        // The second half of a quad, one word ahead in the core.
        SlippedWordCase{"QuadHalfAhead", {0x3C808080, 0x00000000, 0x00000000, 0x00808080, 0x00000010, 0x00000000,
                                          0x00808080, 0x00100000, 0x00000000},
                        {0x00808080},
                        {0x00100010, 0x00000000}}),
    [](const testing::TestParamInfo<SlippedWordCase>& info) { return std::string(info.param.name); });

TEST(Gp0RecordTap, WordsInsideACommandKeepTheirPlaces) {
    GpuDevice d;
    const std::uint32_t words[] = {0x38FF0000, 0x00000000, 0x0000FF00, 0x00000010, 0x00FF0000, 0x00100000,
                                   0x00FFFFFF, 0x00100010};
    for (std::uint32_t i = 0; i < 8; ++i) {
        Gp0Origin origin{0x80010000 + 4 * i, 0x80010000, 3, std::nullopt};
        origin.place = psx::cpu::NotedPlace{0.5f, 0.25f, 100.0f + static_cast<float>(i), 1.0f, 40 + i, 0x80020000, {}};
        d.gp0(words[i], origin);
    }
    ASSERT_TRUE(d.recordTap().inStepNow());
    FrameRecord r;
    d.sealRecord(r);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.entries.size(), 1u);
    const auto& quad = std::get<DrawPrimitive>(r.entries[0]);
    ASSERT_EQ(quad.vertexCount, 4);
    // The positions are words 1, 3, 5 and 7.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(quad.vertices[static_cast<std::size_t>(k)].placeTag, 41u + 2u * static_cast<std::uint32_t>(k)) << k;
        EXPECT_EQ(quad.vertices[static_cast<std::size_t>(k)].placeZ, 101.0f + 2.0f * static_cast<float>(k)) << k;
    }
    EXPECT_EQ(quad.site, 0x80020000u);
    EXPECT_EQ(quad.vertices[3].r, 0xFF);
    EXPECT_EQ(quad.vertices[3].b, 0xFF);
}

// The tap builds polygons and sprites in place, apart from the packet decoder: every polygon and sprite
// command, under a drawing offset and with places on some of its words (near their vertex and far from
// it, from one guest site or two), must record what the decoder makes of the same words and places, and
// the site its words share: a polygon's positions, all placed, or a sprite's placed words.
TEST(Gp0RecordTap, PolygonsAndSpritesAgreeWithThePacketDecoder) {
    for (const std::uint32_t seed : {1u, 2u}) {
        std::mt19937 rng(seed);
        const auto in = [&rng](std::uint32_t lo, std::uint32_t hi) {
            return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
        };
        GpuDevice d;
        // Drawing stays in the top left of VRAM, texture pages (even an 8-bit one's 128 columns) between
        // columns 512 and 960 and CLUTs below row 480: no primitive samples what another drew, which would
        // record an upload in its place.
        const std::uint32_t offset = in(0, 60) | in(0, 60) << 11;
        const std::vector<std::uint32_t> setup = {0xE3000000, 0xE4000000 | 511 | 255 << 10, 0xE5000000 | offset,
                                                  0xE1000008 | in(0, 3) << 5};
        std::vector<std::uint32_t> words = setup;
        std::vector<std::optional<GtePlace>> places(setup.size());
        std::vector<std::uint32_t> expectedSites;
        for (const std::uint32_t w : setup)
            d.gp0(w, {});
        for (std::uint32_t command = 0x20; command <= 0x7F; ++command) {
            if (command >= 0x40 && command < 0x60) continue;
            const std::uint32_t w0 = command << 24 | in(0, 0xFFFFFF);
            std::vector<std::uint32_t> packet = {w0};
            const bool textured = (w0 >> 26 & 1) != 0;
            const std::size_t length = wholeCommandLength(w0);
            for (std::size_t k = 1; k < length; ++k)
                packet.push_back(in(0, 0xFFFFFFFF));
            // Positions within the drawing area, a CLUT at rows 480-511 and a page right of column 512.
            std::vector<std::size_t> positions;
            if (command < 0x40) {
                const std::size_t n = (w0 >> 27 & 1) != 0 ? 4 : 3;
                const std::size_t stride = 1 + ((w0 >> 28) & 1) + (textured ? 1 : 0);
                for (std::size_t i = 0; i < n; ++i)
                    positions.push_back(1 + i * stride);
                if (textured) {
                    packet[2] = (packet[2] & 0xFFFF) | (in(480, 511) << 6 | in(32, 63)) << 16;
                    packet[2 + stride] = (packet[2 + stride] & 0xFFFF) | (in(8, 13) | in(0, 3) << 5 | in(0, 1) << 7) << 16;
                }
            } else {
                positions.push_back(1);
                if (textured) packet[2] = (packet[2] & 0xFFFF) | (in(480, 511) << 6 | in(32, 63)) << 16;
                if (((w0 >> 27) & 3) == 0) packet[length - 1] = in(1, 60) | in(1, 60) << 16;
            }
            for (const std::size_t at : positions)
                packet[at] = in(0, 200) | in(0, 150) << 16;
            const std::uint32_t site = 0x80020000 + 0x100 * in(0, 1);
            // A polygon's site is its positions' if all share one (an unplaced one has none); a sprite's
            // is that of all its placed words.
            std::vector<std::uint32_t> sites, owners;
            for (std::size_t k = 0; k < packet.size(); ++k) {
                Gp0Origin origin{0x80010000 + 4 * static_cast<std::uint32_t>(words.size()), 0x80010000, 3,
                                 std::nullopt};
                std::optional<GtePlace> place;
                if (in(0, 3) != 0) {
                    // Half a pixel off or ten pixels off its vertex; one word in eight from another site.
                    const float off = in(0, 1) != 0 ? 0.5f : 10.0f;
                    const std::uint32_t owner = in(0, 7) == 0 ? 0x80030000 : site;
                    const auto x = static_cast<float>(positionX(packet[k])) + off;
                    const auto y = static_cast<float>(positionY(packet[k])) - off;
                    origin.place = psx::cpu::NotedPlace{x, y, 50.0f + static_cast<float>(k), 2.0f, in(1, 99), owner, {}};
                    place = GtePlace{x, y, 50.0f + static_cast<float>(k), 2.0f, origin.place->tag};
                }
                if (std::find(positions.begin(), positions.end(), k) != positions.end())
                    sites.push_back(origin.place ? origin.place->owner : 0);
                if (origin.place) owners.push_back(origin.place->owner);
                d.gp0(packet[k], origin);
                words.push_back(packet[k]);
                places.push_back(place);
            }
            if (command >= 0x60) sites = owners;
            const bool shared =
                !sites.empty() && std::all_of(sites.begin(), sites.end(), [&](std::uint32_t s) { return s == sites[0]; });
            expectedSites.push_back(shared ? sites[0] : 0);
        }
        ASSERT_TRUE(d.recordTap().inStepNow()) << "seed " << seed;
        FrameRecord r;
        d.sealRecord(r);
        ASSERT_TRUE(r.complete);
        std::vector<psx::present::RecordEntry> decoded;
        const CapturedPacket all{0x80010000, 0, static_cast<std::uint32_t>(words.size()), 0};
        ASSERT_TRUE(Gp0DrawState::decodePackets(words, places, std::span(&all, 1), {}, decoded));
        ASSERT_EQ(r.entries.size(), decoded.size());
        ASSERT_EQ(r.entries.size(), expectedSites.size());
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            ASSERT_TRUE(std::holds_alternative<DrawPrimitive>(r.entries[i])) << "seed " << seed << " entry " << i;
            const auto& got = std::get<DrawPrimitive>(r.entries[i]);
            const auto& want = std::get<DrawPrimitive>(decoded[i]);
            const std::string where = "seed " + std::to_string(seed) + " entry " + std::to_string(i) +
                                      " command " + std::to_string(got.command);
            EXPECT_EQ(std::tie(got.kind, got.vertexCount, got.textured, got.gouraud, got.semiTransparent,
                               got.modulated, got.flipX, got.flipY, got.clut, got.width, got.height),
                      std::tie(want.kind, want.vertexCount, want.textured, want.gouraud, want.semiTransparent,
                               want.modulated, want.flipX, want.flipY, want.clut, want.width, want.height))
                << where;
            EXPECT_TRUE(got.drawState == want.drawState) << where;
            EXPECT_EQ(got.textured, got.clutIndex != FrameRecord::kNoClut) << where;
            EXPECT_EQ(got.site, expectedSites[i]) << where;
            for (std::size_t k = 0; k < 4; ++k) {
                const auto& a = got.vertices[k];
                const auto& b = want.vertices[k];
                EXPECT_EQ(std::tie(a.x, a.y, a.r, a.g, a.b, a.u, a.v, a.subX, a.subY, a.placeZ, a.placeW, a.placeTag),
                          std::tie(b.x, b.y, b.r, b.g, b.b, b.u, b.v, b.subX, b.subY, b.placeZ, b.placeW, b.placeTag))
                    << where << " vertex " << k;
            }
        }
    }
}

TEST(Gp0RecordTap, QuadsThroughARealDevice) {
    GpuDevice d;
    send(d, {0xE4000000 | 1023 | 511 << 10});
    send(d, {0x28112233, 0x00000000, 0x00000010, 0x00100000});
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::quadHalf);
    send(d, {0x00100010});
    ASSERT_TRUE(d.recordTap().inStepNow());
    // Textured quads of both CLUT widths: the core's CLUT cache agrees with the tap after each.
    send(d, {0x2C808080, 0x00200020, 0x12340000, 0x00200030, 0x00050000, 0x00300020, 0x00001000, 0x00300030,
             0x00001010});
    send(d, {0x2E808080, 0x00200020, 0x43210000, 0x00200030, 0x00850000 | 2 << 21, 0x00300020, 0x00001000,
             0x00300030, 0x00001010});
    // A textured triangle reusing the 8-bit CLUT.
    send(d, {0x25808080, 0x00400040, 0x43210000, 0x00400050, 0x00850000, 0x00500040, 0x00001000});
    ASSERT_TRUE(d.recordTap().inStepNow());
    FrameRecord r;
    d.sealRecord(r);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[0]).vertexCount, 4);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[0]).vertices[3].x, 0x10);
    const auto& modulated = std::get<DrawPrimitive>(r.entries[1]);
    EXPECT_EQ(modulated.vertexCount, 4);
    EXPECT_EQ(modulated.clut, 0x1234);
    const auto& eightBit = std::get<DrawPrimitive>(r.entries[2]);
    EXPECT_EQ(eightBit.clut, 0x4321);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[3]).clutIndex, eightBit.clutIndex) << "one CLUT per record";
    EXPECT_EQ(r.clutPool.size(), 16u + 256u);
}

TEST(Gp0RecordTap, PolyLinesThroughARealDevice) {
    GpuDevice d;
    send(d, {0xE4000000 | 1023 | 511 << 10});
    // The gouraud poly-line's second position is shaped like the terminator: a coordinate, not the end.
    send(d, {0x58000001, 0x00000000, 0x00000002, 0x55555555, 0x00000003, 0x00040004, 0x55555555});
    send(d, {0x48000004, 0x00000000, 0x00010001, 0x00020002, 0x55555555});
    ASSERT_TRUE(d.recordTap().inStepNow());
    FrameRecord r;
    d.sealRecord(r);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.entries.size(), 2u + 2);
    // Entries in order: the gouraud line's two segments (both too long to draw, yet recorded), then the
    // flat line's two.
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[0]).vertices[1].x, 0x555 - 0x800);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[1]).vertices[0].x, 0x555 - 0x800);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[1]).vertices[1].x, 4);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[3]).vertices[0].x, 1);
    EXPECT_EQ(std::get<DrawPrimitive>(r.entries[3]).vertices[1].x, 2);

    // Poly-lines far longer than any other command, flat and shaded, every word but the terminator placed
    // by one site: each segment joins the two points before and after it, with their colours and places.
    for (const bool gouraud : {false, true}) {
        constexpr std::uint32_t kPoints = 40;
        std::vector<std::uint32_t> words;
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            if (i == 0 || gouraud) words.push_back((i == 0 ? (gouraud ? 0x58u : 0x48u) << 24 : 0) | (i * 5 + 1));
            words.push_back((i * 3) | ((i * 7) % 200) << 16);
        }
        words.push_back(0x55555555);
        for (std::size_t k = 0; k < words.size(); ++k) {
            Gp0Origin origin{0x80030000 + 4 * static_cast<std::uint32_t>(k), 0x80030000, 5, std::nullopt};
            if (k + 1 < words.size())
                origin.place = psx::cpu::NotedPlace{0.0f, 0.0f, 10.0f + static_cast<float>(k), 1.0f,
                                                    static_cast<std::uint32_t>(k + 1), 0x80040000, {}};
            d.gp0(words[k], origin);
        }
        ASSERT_TRUE(d.recordTap().inStepNow()) << gouraud;
        FrameRecord lines;
        d.sealRecord(lines);
        ASSERT_TRUE(lines.complete);
        ASSERT_EQ(lines.entries.size(), kPoints - 1) << gouraud;
        const std::uint32_t stride = gouraud ? 2 : 1;
        for (std::uint32_t i = 0; i + 1 < kPoints; ++i) {
            const auto& segment = std::get<DrawPrimitive>(lines.entries[i]);
            for (std::uint32_t end = 0; end < 2; ++end) {
                const std::uint32_t point = i + end;
                const RecordVertex& v = segment.vertices[end];
                EXPECT_EQ(v.x, static_cast<std::int32_t>(point * 3)) << gouraud << " segment " << i;
                EXPECT_EQ(v.y, static_cast<std::int32_t>((point * 7) % 200)) << gouraud << " segment " << i;
                EXPECT_EQ(v.r, gouraud ? point * 5 + 1 : 1) << gouraud << " segment " << i;
                // The position word of point n is word 1 + n * stride; its place's tag is its index plus one.
                EXPECT_EQ(v.placeTag, 2 + point * stride) << gouraud << " segment " << i;
            }
            EXPECT_EQ(segment.site, 0x80040000u) << gouraud << " segment " << i;
            EXPECT_EQ(segment.wordAddress, 0x80030000u);
        }
    }
}

// The command buffer keeps every word of a run longer than it holds in place, and starts over in place.
TEST(Gp0RecordTap, CommandWordsKeepRunsPastTheirHeldWords) {
    CommandWords words;
    for (const std::uint32_t n : {40u, 3u, 16u, 17u, 100u}) {
        words.clear();
        for (std::uint32_t i = 0; i < n; ++i)
            words.push_back(n * 1000 + i);
        ASSERT_EQ(words.size(), n);
        const std::span<const std::uint32_t> held = words;
        for (std::uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(held[i], n * 1000 + i) << n << " words, word " << i;
    }
}

// Scripted probes: the test states the core's framing after every word; the draw registers follow a shadow
// mirror fed the same commands, so only the framing and the record are under test.
struct Script {
    Gp0RecordTap tap;
    Gp0DrawState shadow;
    std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);
    std::array<std::uint16_t, 256> clut{};
    std::uint32_t clutKey = 0xFFFFFFFFu;

    DeviceProbe probe(std::uint8_t state, std::uint32_t depth, int commands) const {
        DeviceProbe p;
        p.coreState = state;
        p.fifoDepth = depth;
        p.commands = commands;
        p.drawRegisters = shadow.registers();
        p.clutKey = clutKey;
        p.clutCache = clut;
        p.vram = vram;
        return p;
    }
    void word(std::uint32_t w, std::uint8_t state, std::uint32_t depth, int commands,
              const Gp0Origin& origin = {}) {
        tap.onGp0(w, origin, probe(state, depth, commands));
    }
};

TEST(Gp0RecordTapScripted, FlatTexturedQuadAgreesAfterEveryWord) {
    Script s;
    const std::uint32_t words[] = {0x2C808080, 0x00000000, 0x12340000, 0x00000010, 0x00050010,
                                   0x00100000, 0x00001000, 0x00100010, 0x00001010};
    for (int i = 0; i < 6; ++i) {
        s.word(words[i], 0, static_cast<std::uint32_t>(i + 1), 0);
        ASSERT_TRUE(s.tap.inStepNow()) << i;
    }
    s.shadow.execute(std::span(words).first(7));
    s.clutKey = 0x1234;
    s.word(words[6], 2, 0, 1);
    ASSERT_EQ(s.tap.recordInProgress().entries.size(), 1u);
    EXPECT_EQ(std::get<DrawPrimitive>(s.tap.recordInProgress().entries[0]).vertexCount, 3);
    EXPECT_EQ(s.tap.phaseNow(), Gp0RecordTap::quadHalf);
    s.word(words[7], 2, 1, 0);
    s.word(words[8], 0, 0, 1);
    ASSERT_TRUE(s.tap.inStepNow());
    const auto& p = std::get<DrawPrimitive>(s.tap.recordInProgress().entries[0]);
    EXPECT_EQ(p.vertexCount, 4);
    EXPECT_EQ(p.vertices[3].x, 0x10);
    EXPECT_EQ(p.vertices[3].u, 0x10);
    EXPECT_EQ(p.vertices[3].r, 0x80);
    EXPECT_EQ(p.clut, 0x1234);
    EXPECT_EQ(p.clutIndex, 0u);
    EXPECT_EQ(s.tap.recordInProgress().clutPool.size(), 16u) << "a 4-bit CLUT";
}

TEST(Gp0RecordTapScripted, ClutsOncePerRecordAndSealBetweenQuadHalves) {
    Script s;
    const std::uint32_t sprite[] = {0x64808080, 0x00000000, 0x40010000, 0x00100010};
    const std::uint32_t e1[] = {0xE1000080}; // 8-bit CLUT
    s.shadow.execute(e1);
    s.word(e1[0], 0, 0, 1);
    s.clutKey = 1u << 16 | 0x4001;
    for (int n = 0; n < 2; ++n) {
        for (int i = 0; i < 3; ++i)
            s.word(sprite[i], 0, static_cast<std::uint32_t>(i + 1), 0);
        s.word(sprite[3], 0, 0, 1);
    }
    ASSERT_TRUE(s.tap.inStepNow());
    EXPECT_EQ(s.tap.recordInProgress().entries.size(), 2u);
    EXPECT_EQ(s.tap.recordInProgress().clutPool.size(), 256u) << "two primitives, one CLUT";
    FrameRecord out;
    s.tap.seal(out);
    for (int i = 0; i < 3; ++i)
        s.word(sprite[i], 0, static_cast<std::uint32_t>(i + 1), 0);
    s.word(sprite[3], 0, 0, 1);
    EXPECT_EQ(s.tap.recordInProgress().clutPool.size(), 256u) << "the next record carries its own";

    // A seal between a quad's halves starts the next record incomplete.
    const std::uint32_t quad[] = {0x28000000, 0, 0x10, 0x00100000, 0x00100010};
    for (int i = 0; i < 3; ++i)
        s.word(quad[i], 0, static_cast<std::uint32_t>(i + 1), 0);
    s.word(quad[3], 2, 0, 1);
    s.tap.seal(out);
    EXPECT_TRUE(out.complete);
    EXPECT_FALSE(s.tap.recordInProgress().complete);
    s.word(quad[4], 0, 0, 1);
    EXPECT_TRUE(s.tap.inStepNow());
}

TEST(Gp0RecordTapScripted, GouraudPolyLineAndItsTerminator) {
    Script s;
    const Gp0Origin origin{0x80020000, 0, 3, std::nullopt};
    s.word(0x58000001, 0, 1, 0, origin);
    s.word(0x00000000, 0, 2, 0);
    s.word(0x00000002, 0, 3, 0);
    s.word(0x55555555, 1, 0, 1); // a position word shaped like the terminator
    s.word(0x00000003, 1, 1, 0);
    s.word(0x00040004, 1, 0, 1);
    s.word(0x55555555, 0, 0, 0);
    ASSERT_TRUE(s.tap.inStepNow());
    const auto& entries = s.tap.recordInProgress().entries;
    ASSERT_EQ(entries.size(), 2u);
    const auto& second = std::get<DrawPrimitive>(entries[1]);
    EXPECT_EQ(second.vertices[0].x, 0x555 - 0x800) << "the first segment's end";
    EXPECT_EQ(second.vertices[1].x, 4);
    EXPECT_EQ(second.vertices[1].r, 3);
    EXPECT_EQ(second.wordAddress, 0x80020000u) << "segments carry the poly-line's address";
    EXPECT_EQ(second.writer, 3u);
    EXPECT_EQ(second.command, 0x58);
}

TEST(Gp0RecordTapScripted, PrimitiveSamplingThisFieldsDrawingBecomesAnUpload) {
    Script s;
    const std::uint32_t area[] = {0xE4000000 | 1023 | 511 << 10};
    s.shadow.execute(area);
    s.word(area[0], 0, 0, 1);
    const std::uint32_t fill[] = {0x02FFFFFF, 0x00000000, 0x00100010};
    s.word(fill[0], 0, 1, 0);
    s.word(fill[1], 0, 2, 0);
    s.word(fill[2], 0, 0, 1);
    // A 15-bit textured sprite on page 0 sampling texels 0-3 of rows 0-3, drawn at (100, 100).
    const std::uint32_t sprite[] = {0x65000000, 0x00640064, 0x00000000, 0x00040004};
    s.shadow.execute(std::initializer_list<std::uint32_t>{0xE1000100});
    s.word(0xE1000100, 0, 0, 1);
    // The E1 changed the page's mode: the map starts over, so fill again.
    s.word(fill[0], 0, 1, 0);
    s.word(fill[1], 0, 2, 0);
    s.word(fill[2], 0, 0, 1);
    s.vram[100 * 1024 + 100] = 0x1234;
    for (int i = 0; i < 3; ++i)
        s.word(sprite[i], 0, static_cast<std::uint32_t>(i + 1), 0);
    s.word(sprite[3], 0, 0, 1, Gp0Origin{});
    const auto& r = s.tap.recordInProgress();
    ASSERT_EQ(r.entries.size(), 3u);
    const auto& upload = std::get<VramUpload>(r.entries[2]);
    EXPECT_EQ(upload.x, 100);
    EXPECT_EQ(upload.width, 4);
    EXPECT_EQ(upload.height, 4);
    EXPECT_EQ(r.pixels(upload)[0], 0x1234) << "the core's pixels";
}

// A device that answers the register check lazily, as the real one does, with a count of its register
// changes: the tap skips the check while neither side changed since the last match.
struct LazyDevice {
    Gp0DrawRegisters registers;
    std::uint64_t changes = 7;
    int asked = 0;
    DeviceProbe probe(std::uint32_t depth, int commands) const {
        DeviceProbe p;
        p.fifoDepth = depth;
        p.commands = commands;
        p.device = this;
        p.registerChanges = changes;
        p.readRegisters = [](const void* d, Gp0DrawRegisters& out) { out = static_cast<const LazyDevice*>(d)->registers; };
        p.registersMatch = [](const void* d, const Gp0DrawRegisters& r) {
            auto* self = const_cast<LazyDevice*>(static_cast<const LazyDevice*>(d));
            ++self->asked;
            return Gp0DrawState::same(self->registers, r);
        };
        return p;
    }
};

TEST(Gp0RecordTapScripted, RegisterCheckSkippedOnlyWhileNeitherSideChanged) {
    Gp0RecordTap tap;
    LazyDevice device;
    const std::uint32_t triangle[] = {0x20FFFFFF, 0x00000000, 0x00000010, 0x00100000};
    const auto draw = [&] {
        for (std::uint32_t i = 0; i < 4; ++i)
            tap.onGp0(triangle[i], {}, device.probe(i < 3 ? i + 1 : 0, i < 3 ? 0 : 1));
    };
    // The mirror's edit: asked.
    const std::uint32_t area = 0xE3000000 | 5 | 6 << 10;
    Gp0DrawState mirror;
    mirror.execute(std::span(&area, 1));
    device.registers = mirror.registers();
    ++device.changes;
    tap.onGp0(area, {}, device.probe(0, 1));
    EXPECT_EQ(device.asked, 1);
    // Neither side changed: not asked.
    draw();
    EXPECT_EQ(device.asked, 1);
    // The device's registers changed (to the same values): asked again.
    ++device.changes;
    draw();
    EXPECT_EQ(device.asked, 2);
    EXPECT_TRUE(tap.inStepNow());
    EXPECT_EQ(tap.recordInProgress().entries.size(), 2u);
}

TEST(Gp0RecordTapScripted, SaveAndResume) {
    Script s;
    s.word(0x02000000, 0, 1, 0);
    s.word(0, 0, 2, 0);
    s.word(0x00010010, 0, 0, 1);
    psx::platform::BlobWriter w;
    s.tap.save(w);
    const auto bytes = w.take();
    Gp0RecordTap other;
    TapResume resume;
    std::string error;
    psx::platform::BlobReader r(bytes);
    ASSERT_TRUE(other.read(r, resume, error)) << error;
    ASSERT_TRUE(resume.record);
    other.resume(std::move(resume));
    EXPECT_EQ(other.recordInProgress().entries.size(), 1u);
    EXPECT_EQ(other.recordInProgress().sequence, 1u);

    // Words held: no record travels, and the resumed record is incomplete.
    s.word(0x02000000, 0, 1, 0);
    psx::platform::BlobWriter w2;
    s.tap.save(w2);
    const auto partial = w2.take();
    psx::platform::BlobReader r2(partial);
    TapResume resume2;
    ASSERT_TRUE(other.read(r2, resume2, error));
    EXPECT_FALSE(resume2.record);
    other.resume(std::move(resume2));
    EXPECT_FALSE(other.recordInProgress().complete);

    auto bad = bytes;
    bad[8] = 1; // nextSequence 1 <= sequence 1
    for (int i = 9; i < 16; ++i)
        bad[static_cast<std::size_t>(i)] = 0;
    psx::platform::BlobReader r3(bad);
    TapResume resume3;
    EXPECT_FALSE(other.read(r3, resume3, error));
    EXPECT_EQ(error, "record tap: its sequences do not decode");
    auto cut = bytes;
    cut.resize(cut.size() - 1);
    psx::platform::BlobReader r4(cut);
    TapResume resume4;
    EXPECT_FALSE(other.read(r4, resume4, error));
    EXPECT_EQ(error, "record tap: the record in progress or its texture writes do not decode");
    // The sequences and nothing after them: refused without a text of the tap's own, and without one left
    // over from before.
    const std::vector<std::uint8_t> sequencesOnly(bytes.begin(), bytes.begin() + 16);
    psx::platform::BlobReader r5(sequencesOnly);
    TapResume resume5;
    error = "stale";
    EXPECT_FALSE(Gp0RecordTap::read(r5, resume5, error));
    EXPECT_EQ(error, "");
}

// A resume nothing was read into carries sequences 0 and 1: the record after it is numbered above the one
// in progress, as after any resume.
TEST(Gp0RecordTapScripted, ADefaultResumeKeepsSequencesRising) {
    Script s;
    s.tap.resume(TapResume{});
    EXPECT_EQ(s.tap.recordInProgress().sequence, 0u);
    EXPECT_FALSE(s.tap.recordInProgress().complete);
    FrameRecord out;
    s.tap.seal(out);
    EXPECT_EQ(out.sequence, 0u);
    EXPECT_EQ(s.tap.recordInProgress().sequence, 1u);
}

// Random GP0 streams with GP1 writes (resets among them), reads, status reads and seals interleaved:
// framing trouble may cut records but never ends the run. Every command byte takes part: polygons, lines
// and sprites with every flag (the texture bit of a line is ignored by the console; textured sprites and
// polygons in all three texture modes, those of the two CLUT modes capturing their CLUTs, checked against
// the core's cache), fills, copies, small transfers, the draw-mode words and the commands that do nothing.
TEST(Gp0RecordTap, RandomStreamsNeverEndTheRun) {
    int seeds = 8;
    if (const char* env = std::getenv("GPU_TAP_FUZZ_SEEDS")) seeds = std::max(1, std::atoi(env));
    // What the sealed records carried, so the streams are seen to reach the cases they are for.
    int spritesWithClut = 0, polygonsWithClut = 0, directSprites = 0, texturedLineBytes = 0;
    const auto tally = [&](const FrameRecord& sealed) {
        for (const auto& entry : sealed.entries) {
            const auto* p = std::get_if<DrawPrimitive>(&entry);
            if (!p) continue;
            const bool clut = p->clutIndex != FrameRecord::kNoClut;
            spritesWithClut += p->kind == 2 && clut;
            polygonsWithClut += p->kind == 0 && clut;
            directSprites += p->kind == 2 && p->textured && !clut;
            texturedLineBytes += p->kind == 1 && (p->command & 0x04) != 0;
        }
    };
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        GpuDevice d;
        FrameRecord r;
        std::uint64_t ticks = 0;
        // Command bytes by class, drawing ones most often: [first, last] and a weight.
        struct Range {
            std::uint32_t first, last, weight;
        };
        const Range ranges[] = {{0x20, 0x3F, 8}, {0x40, 0x5F, 4}, {0x60, 0x7F, 6}, {0x02, 0x02, 1}, {0x80, 0x9F, 1},
                                {0xA0, 0xBF, 1}, {0xC0, 0xDF, 1}, {0xE1, 0xE6, 6}, {0x00, 0x1F, 1}, {0xE0, 0xFF, 1}};
        std::uint32_t weights = 0;
        for (const Range& range : ranges)
            weights += range.weight;
        const auto command = [&] {
            std::uint32_t pick = std::uint32_t(rng() % weights);
            for (const Range& range : ranges) {
                if (pick < range.weight) return range.first + std::uint32_t(rng() % (range.last - range.first + 1));
                pick -= range.weight;
            }
            return 0u;
        };
        for (int i = 0; i < 4000; ++i) {
            const std::uint32_t pick = rng() % 100;
            std::uint32_t w = rng();
            // A raw word that starts a transfer of random size would feed it the rest of the stream;
            // transfers come whole or short from the command path below.
            if ((w >> 24) >= 0xA0 && (w >> 24) <= 0xDF) w ^= 0x40000000u;
            if (pick < 60) {
                w = (command() << 24) | (w & 0x00FFFFFF);
                if ((w >> 24) >= 0xA0 && (w >> 24) <= 0xDF) {
                    d.gp0(w, {});
                    d.gp0(rng() & 0x01FF03FF, {});
                    // Small transfers: 1 to 16 pixels each way (0, the largest, would swallow the stream).
                    const std::uint32_t size = (rng() % 16 + 1) << 16 | (rng() % 16 + 1);
                    if (rng() % 4 == 0) {
                        w = size; // the data words come from the stream, if at all
                    } else {
                        // Mostly the whole transfer: every pixel word sent, or every word read.
                        d.gp0(size, {});
                        const std::uint32_t dataWords = ((size & 0xFFFF) * (size >> 16) + 1) / 2;
                        for (std::uint32_t k = 0; k < dataWords; ++k) {
                            if ((w >> 24) >= 0xC0)
                                d.read();
                            else
                                d.gp0(rng(), {});
                        }
                        continue;
                    }
                } else if (rng() % 4 != 0) {
                    // Mostly a whole command: its parameter words follow, mostly small positions, texture
                    // coordinates and CLUT places, so records survive to carry what was drawn.
                    d.gp0(w, {});
                    const std::uint32_t more = Commands[w >> 24].wordCount - 1u;
                    for (std::uint32_t k = 0; k + 1 < more; ++k)
                        d.gp0(rng() % 4 != 0 ? rng() & 0x007F007F : rng(), {});
                    if (more == 0) continue;
                    const bool polyLine = (w & 0xE8000000u) == 0x48000000u;
                    const std::uint32_t wordsPerPoint = (w & (1u << 28)) ? 2u : 1u;
                    w = rng() % 4 != 0 ? rng() & 0x007F007F : rng();
                    if (polyLine && rng() % 4 != 0) {
                        // A few more points, then the terminator.
                        d.gp0(w, {});
                        const std::uint32_t points = rng() % 3 * wordsPerPoint;
                        for (std::uint32_t k = 0; k < points; ++k)
                            d.gp0(rng() & 0x007F007F, {});
                        w = 0x55555555u;
                    }
                }
            }
            if (pick < 82) {
                d.gp0(w, {});
            } else if (pick < 86) {
                d.read();
            } else if (pick < 90) {
                ticks += rng() % 5000;
                d.status(ticks);
            } else if (pick < 93) {
                const std::uint32_t gp1[] = {0x00000000, 0x01000000, 0x09000001, 0x08000024, 0x05000401};
                d.gp1(gp1[rng() % std::size(gp1)], ticks);
            } else {
                d.sealRecord(r);
                tally(r);
                std::string error;
                psx::platform::BlobWriter bw;
                r.save(bw);
                const auto bytes = bw.take();
                psx::platform::BlobReader br(bytes);
                FrameRecord back;
                ASSERT_TRUE(back.load(br, error)) << error;
            }
        }
        d.gp1(0x01000000, ticks);
        EXPECT_TRUE(d.recordTap().inStepNow());
    }
    if (seeds >= 8) {
        EXPECT_GT(spritesWithClut, 0);
        EXPECT_GT(polygonsWithClut, 0);
        EXPECT_GT(directSprites, 0);
        EXPECT_GT(texturedLineBytes, 0);
    }
}

} // namespace
