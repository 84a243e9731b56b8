// The GP0 primitive decoders and the draw-state mirror.
#include "psx/gpu/gp0_draw_state.h"
#include "psx/present/gp0_primitive_decode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace {

using namespace psx::gpu;
using psx::present::DrawModeTracker;

TEST(Gp0Decode, PositionWords) {
    struct Case {
        std::uint32_t word;
        std::int32_t x, y;
    };
    // Each coordinate is an 11-bit signed field, x in the low half of the word and y in the high
    // half. 0x400 is the most negative value, -1024, and 0x7FF is -1. The last row sets just the
    // bits above both fields, so a decoder that sign-extended all 16 bits would fail it.
    const Case cases[] = {
        {0x04000400, -1024, -1024}, {0x03FF03FF, 1023, 1023}, {0x07FF0001, 1, -1}, {0xF8000800, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(positionX(c.word), c.x) << std::hex << c.word;
        EXPECT_EQ(positionY(c.word), c.y) << std::hex << c.word;
    }
}

TEST(Gp0Decode, FillsCopiesAndTransferRegions) {
    // The command word holds red 0x08, green 0xFF and blue 0xF8 from the low byte up. The fill
    // starts at x 1023, y 256 and is 1 wide and 2 high. Only the horizontal values are aligned to
    // 16: 1023 becomes 1008 and width 1 becomes 16, while y and height pass through.
    const std::uint32_t fill[] = {0x02F8FF08u, 0x010003FF, 0x00020001};
    const VramFill f = decodeFill(fill, RecordDrawState{.skipParity = 1});
    EXPECT_EQ(f.x, 1008) << "x rounds down to 16";
    EXPECT_EQ(f.width, 16) << "width rounds up to 16";
    EXPECT_EQ(f.y, 0x100);
    EXPECT_EQ(f.height, 2);
    // Each 8-bit channel loses its low three bits and red lands lowest, so the 15-bit colour is 1
    // | 31 << 5 | 31 << 10 = 0x7FE1.
    EXPECT_EQ(f.colour, (0x08 >> 3) | (0xFF >> 3) << 5 | (0xF8 >> 3) << 10);
    EXPECT_EQ(f.skipParity, 1);

    const std::uint32_t copy[] = {0x80000000, 0x00100020, 0x01FF03FF, 0};
    // The places run parallel to the words, one entry per word: none for the command, then source,
    // destination and size. A fraction is the place minus the decoded integer, so the source at
    // (32, 16) with place (32.5, 16.25) gives 0.5 and 0.25.
    std::optional<GtePlace> places[] = {std::nullopt, GtePlace{32.5f, 16.25f}, GtePlace{1000.f, 511.f},
                                        GtePlace{1024.75f, 512.f}};
    const VramCopy c = decodeCopy({copy, places}, RecordDrawState{.maskSet = true});
    EXPECT_EQ(c.width, 1024) << "size 0 copies all of VRAM";
    EXPECT_EQ(c.height, 512);
    EXPECT_EQ(c.dstX, 1023);
    EXPECT_EQ(c.dstY, 511);
    EXPECT_TRUE(c.maskSet);
    EXPECT_EQ(c.srcSubX, 0.5f);
    EXPECT_EQ(c.srcSubY, 0.25f);
    EXPECT_EQ(c.dstSubX, 0.0f) << "23 pixels off is not a fraction";
    // The fraction is taken against the expanded width, 1024.75 - 1024. Measured against the raw
    // size word, which is 0, it would be far too large to count as a fraction.
    EXPECT_EQ(c.sizeSubX, 0.75f);

    // All-ones coordinates are masked to 10 bits for x and 9 for y, giving 1023 and 511. A zero
    // size means the full 1024 x 512, as it does for a copy.
    const TransferRegion r = Gp0Command::transferRegion({0xFFFFFFFF, 0x00000000});
    EXPECT_EQ(r.x, 1023);
    EXPECT_EQ(r.y, 511);
    EXPECT_EQ(r.width, 1024);
    EXPECT_EQ(r.height, 512);
}

TEST(Gp0Decode, Places) {
    RecordVertex v;
    v.x = 10;
    v.y = 20;
    // The place is 1.5 pixels off in x and 2 in y. One axis out of range drops the fractions of
    // both, yet depth, w and tag are still taken from the place.
    applyPlace(v, GtePlace{11.5f, 22.0f, 3.0f, 4.0f, 9});
    EXPECT_EQ(v.placeZ, 3.0f);
    EXPECT_EQ(v.placeW, 4.0f);
    EXPECT_EQ(v.placeTag, 9u);
    EXPECT_EQ(v.subX, 0.0f) << "2 pixels off in y: neither fraction is kept";
    // Both axes are now within range, so the signed differences are stored: 11.5 - 10 = 1.5 and
    // 19.25 - 20 = -0.75. A fraction may therefore exceed one pixel or be negative.
    applyPlace(v, GtePlace{11.5f, 19.25f});
    EXPECT_EQ(v.subX, 1.5f);
    EXPECT_EQ(v.subY, -0.75f);
}

TEST(Gp0Decode, PacketPrimitives) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        bool decodes;
        // Kind 0 is a polygon, 1 a line and 2 a sprite. A sprite has a single vertex plus a width
        // and height; the other kinds leave both sizes at 0.
        std::uint8_t kind;
        std::int32_t vertices;
        std::int32_t width, height;
    };
    // The word count must cover the whole command. A textured gouraud quad takes 4 x 3 = 12 words
    // and an untextured one 8, so 7 are refused; a variable textured sprite takes 4, so 3 are
    // refused. A poly-line is refused even with its terminator, because it yields several segments
    // rather than one primitive.
    const Case cases[] = {
        {"16x16 textured sprite", {0x7C112233, 0x00200010, 0x7FFF4433}, true, 2, 1, 16, 16},
        {"variable sprite", {0x60000000, 0x00000000, 0x00200030}, true, 2, 1, 0x30, 0x20},
        {"variable textured sprite short", {0x64000000, 0, 0}, false, 0, 0, 0, 0},
        {"flat triangle", {0x20FFFFFF, 0, 0x00100010, 0x00200000}, true, 0, 3, 0, 0},
        {"textured gouraud quad", std::vector<std::uint32_t>(12, 0x3C000000), true, 0, 4, 0, 0},
        {"gouraud quad cut short", std::vector<std::uint32_t>(7, 0x38000000), false, 0, 0, 0, 0},
        {"gouraud line", {0x50000000, 0, 0, 0}, true, 1, 2, 0, 0},
        {"poly-line", {0x48000000, 0, 0, 0x55555555}, false, 0, 0, 0, 0},
        {"fill", {0x02000000, 0, 0}, false, 0, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto p = decodePacketPrimitive({c.words, {}});
        ASSERT_EQ(p.has_value(), c.decodes) << c.name;
        // A refused packet has no primitive to read, so the field checks apply to decoded rows
        // alone.
        if (!p) continue;
        EXPECT_EQ(p->kind, c.kind) << c.name;
        EXPECT_EQ(p->vertexCount, c.vertices) << c.name;
        EXPECT_EQ(p->width, c.width) << c.name;
        EXPECT_EQ(p->height, c.height) << c.name;
        EXPECT_EQ(p->drawState.skipParity, -1) << c.name;
    }
    // The low byte of the command word is red, 0x33. Word 2 packs u 0x33, v 0x44 and the clut
    // 0x7FFF from the low end up. Bit 24 of the command is clear, which means the texture is
    // modulated by the colour.
    const std::uint32_t sprite[] = {0x7C112233, 0x00200010, 0x7FFF4433};
    const auto s = decodePacketPrimitive({sprite, {}});
    EXPECT_FALSE(s->gouraud);
    EXPECT_TRUE(s->modulated);
    EXPECT_EQ(s->clut, 0x7FFF);
    EXPECT_EQ(s->vertices[0].u, 0x33);
    EXPECT_EQ(s->vertices[0].v, 0x44);
    EXPECT_EQ(s->vertices[0].r, 0x33);
    EXPECT_EQ(s->vertices[0].x, 16);

    // A flat textured triangle: colour carried over, page attribute from word 4.
    const std::uint32_t tri[] = {0x25102030, 0x00010002, 0x12340506, 0x00030004,
                                 0x01B50708, 0x00050006, 0x0000090A};
    // The page attribute is the high half of word 4, 0x01B5: the low four bits give page 5, so x
    // 320; bit 4 gives y 256; bits 5-6 give blend 1; bits 7-8 give mode 3. The clut comes from the
    // high half of word 2, and command 0x25 has bit 24 set for raw texture.
    const auto t = decodePacketPrimitive({tri, {}});
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->modulated) << "raw texture";
    EXPECT_EQ(t->clut, 0x1234);
    EXPECT_EQ(t->vertices[2].r, 0x30);
    EXPECT_EQ(t->vertices[2].u, 0x0A);
    EXPECT_EQ(t->vertices[1].x, 4);
    EXPECT_EQ(t->drawState.pageX, 5 * 64);
    EXPECT_EQ(t->drawState.pageY, 256);
    EXPECT_EQ(t->drawState.blend, 1);
    EXPECT_EQ(t->drawState.mode, 3) << "the decoder does not limit the mode";
}

TEST(Gp0Decode, LinesAndPolyLinePoints) {
    const std::uint32_t gouraud[] = {0x50010203, 0x00020001, 0x00040506, 0x00080007};
    std::optional<GtePlace> places[] = {std::nullopt, GtePlace{1.5f, 2.0f, 7.0f}, std::nullopt,
                                        GtePlace{7.25f, 8.0f}};
    RecordVertex a, b;
    // A gouraud line has a colour word before its second position, so the ends sit at words 1 and
    // 3 and the places are read from those same indexes. The second colour, 0x00040506, gives b a
    // blue of 4.
    decodePlacedLineEnds({gouraud, places}, a, b);
    EXPECT_EQ(a.r, 3);
    EXPECT_EQ(a.x, 1);
    EXPECT_EQ(a.subX, 0.5f);
    EXPECT_EQ(a.placeZ, 7.0f);
    EXPECT_EQ(b.b, 4);
    EXPECT_EQ(b.x, 7);
    EXPECT_EQ(b.subX, 0.25f);

    const std::uint32_t flat[] = {0x40AABBCC, 0x00020001, 0x00040003};
    // Without a second colour word the second position moves up to word 2, here (3, 4). An empty
    // place list is accepted and means that no word has a place.
    decodePlacedLineEnds({flat, {}}, a, b);
    EXPECT_EQ(b.r, 0xCC) << "a flat line's second end takes the first colour";
    EXPECT_EQ(b.y, 4);

    RecordVertex previous = a;
    // The tag is set by hand so that the 5 found on the new point can only have come from the
    // previous vertex.
    previous.placeTag = 5;
    const std::uint32_t point[] = {0x00090008};
    const RecordVertex p = polyLinePoint({point, {}}, 0, 0, previous);
    EXPECT_EQ(p.placeTag, 5u) << "a flat point without a place keeps the previous one's";
    EXPECT_EQ(p.x, 8);

    // Shading and transparency are read from the command word: in 0x52, bit 28 marks gouraud and
    // bit 25 semi-transparent. An untextured segment carries the all-ones clut index.
    const DrawPrimitive seg = lineSegment(0x52000000, a, b);
    EXPECT_EQ(seg.kind, 1);
    EXPECT_TRUE(seg.gouraud);
    EXPECT_TRUE(seg.semiTransparent);
    EXPECT_FALSE(seg.textured);
    EXPECT_EQ(seg.clutIndex, 0xFFFFFFFFu);
}

TEST(Gp0Decode, MoveVerticesX) {
    // A textured gouraud quad: positions at 1, 4, 7 and 10.
    std::vector<std::uint32_t> quad(12, 0x00100010);
    quad[0] = 0x3C000000;
    // The x half goes from 16 to -16, stored as the 16-bit value 0xFFF0, and no borrow may reach
    // the y half. Colour and texture words hold the same bits as the positions, so a change to the
    // wrong word shows up in the loop below.
    EXPECT_TRUE(moveVerticesX(quad, -32));
    for (std::size_t i = 1; i < 12; ++i)
        EXPECT_EQ(quad[i], (i % 3 == 1) ? 0x0010FFF0u : 0x00100010u) << i;
    std::vector<std::uint32_t> packet = {0xE1000000, 0x74000000, 0x00050005, 0,
                                         0x40000000, 0x00010001, 0x00020002};
    // The walk has to step over each command by its own length: one word for E1, three for the
    // textured sprite and three for the flat line. A wrong length would shift every later
    // position.
    EXPECT_TRUE(moveVerticesX(packet, 2));
    EXPECT_EQ(packet[2], 0x00050007u);
    EXPECT_EQ(packet[5], 0x00010003u);
    EXPECT_EQ(packet[6], 0x00020004u);
    EXPECT_EQ(packet[0], 0xE1000000u);
    std::vector<std::uint32_t> cut = {0x60000000, 0x00050005, 0x00100010, 0x28000000, 1, 2};
    // The leading sprite is complete, but the quad after it has 3 of its 5 words. The whole span
    // is checked before anything is written, so even the sprite's position stays as it was.
    const auto before = cut;
    EXPECT_FALSE(moveVerticesX(cut, 1)) << "a packet that ends inside a command";
    EXPECT_EQ(cut, before);
    std::vector<std::uint32_t> poly = {0x48000000, 1, 2, 0x55555555};
    // A poly-line is refused even when terminated, while an empty span counts as success because
    // there is nothing to move.
    EXPECT_FALSE(moveVerticesX(poly, 1));
    EXPECT_TRUE(moveVerticesX({}, 1));

    // Flat quads (5 words, 4 positions each): 64 fill the 256 positions the table holds and all move; a
    // span of 65 holds more and is left whole, never moved in part.
    for (const auto& [quads, moved] : {std::pair{51u, true}, std::pair{64u, true}, std::pair{65u, false}}) {
        std::vector<std::uint32_t> span;
        for (std::uint32_t q = 0; q < quads; ++q)
            span.insert(span.end(), {0x28000000, 0x00010001, 0x00010001, 0x00010001, 0x00010001});
        const auto original = span;
        // The limit counts positions, not words: 64 quads are 320 words but exactly 256 positions,
        // and 65 quads would need 260.
        EXPECT_EQ(moveVerticesX(span, 4), moved) << quads;
        for (std::size_t i = 0; i < span.size(); ++i)
            EXPECT_EQ(span[i], i % 5 == 0 ? original[i] : moved ? 0x00010005u : 0x00010001u) << quads << " " << i;
    }
}

TEST(Gp0Decode, DrawModeTracker) {
    DrawModeTracker t;
    const std::uint32_t e1[] = {0xE10001A3};
    const std::uint32_t other[] = {0xE2000000};
    // The return value tells whether the word was an E1; any other command is left to the caller.
    EXPECT_FALSE(t.take(other));
    EXPECT_TRUE(t.take(e1));
    DrawPrimitive sprite;
    sprite.kind = 2;
    t.apply(sprite);
    // The low bits of 0x1A3 select page 3, so x 192, and bits 7-8 give mode 3. The tracker passes
    // mode 3 on as it is, whereas Gp0DrawState records it as 2.
    EXPECT_EQ(sprite.drawState.pageX, 3 * 64);
    EXPECT_EQ(sprite.drawState.mode, 3);
    DrawPrimitive textured;
    textured.textured = true;
    t.apply(textured);
    EXPECT_EQ(textured.drawState.pageX, 0) << "a textured polygon carries its own page";
}

TEST(Gp0DrawState, ExecuteTable) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> setup; // executed first (GP1 0x09 words set the permission)
        std::vector<std::uint32_t> words;
        std::function<void(const Gp0DrawRegisters&)> check;
    };
    // The first five rows pin down the texture-disable bit. E1 writes it every time, as bit 11
    // when permission is given and as 0 otherwise. A textured polygon writes it from its page
    // attribute only under permission and otherwise leaves the old value.
    const Case cases[] = {
        {"E1 bit 11 without permission",
         {},
         {0xE1000800},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.texDisable, 0); }},
        {"E1 bit 11 with permission",
         {0x09000001},
         {0xE1000800},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.texDisable, 1); }},
        {"E1 without permission clears a bit set with it",
         {0x09000001, 0xE1000800, 0x09000000},
         {0xE1000000},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.texDisable, 0); }},
        {"a textured polygon without permission leaves the bit",
         {0x09000001, 0xE1000800, 0x09000000},
         {0x2C000000, 0, 0, 0, 0, 0, 0, 0, 0},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.texDisable, 1); }},
        {"a textured polygon with permission takes bit 11",
         {0x09000001, 0xE1000800},
         {0x2C000000, 0, 0, 0, 0, 0, 0, 0, 0},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.texDisable, 0); }},
        {"E1 mode 3 records 2",
         {},
         {0xE1003180},
         [](const Gp0DrawRegisters& r) {
             // 0x3180 sets bits 7-8 for mode 3 and bits 12 and 13 for the two flips.
             EXPECT_EQ(r.state.mode, 2);
             EXPECT_TRUE(r.flipX);
             EXPECT_TRUE(r.flipY);
         }},
        {"E1 dfe draws every row",
         {},
         {0xE1000400},
         [](const Gp0DrawRegisters& r) {
             EXPECT_EQ(r.dfe, 1);
             EXPECT_EQ(r.state.skipParity, -1);
         }},
        {"E2 window",
         {},
         {0xE2000000 | 3 | 4 << 5 | 5 << 10 | 6 << 15},
         [](const Gp0DrawRegisters& r) {
             // The window word is four 5-bit fields, mask x, mask y, offset x and offset y from
             // the low end up. Four different values expose a swapped pair.
             EXPECT_EQ(r.state.windowMaskX, 3);
             EXPECT_EQ(r.state.windowMaskY, 4);
             EXPECT_EQ(r.state.windowOffsetX, 5);
             EXPECT_EQ(r.state.windowOffsetY, 6);
         }},
        {"E3 area",
         {},
         {0xE3000000 | 1023 | 1023 << 10},
         [](const Gp0DrawRegisters& r) {
             EXPECT_EQ(r.state.areaX0, 1023);
             EXPECT_EQ(r.state.areaY0, 1023);
         }},
        {"E5 y -1",
         {},
         {0xE53FF800},
         [](const Gp0DrawRegisters& r) {
             // The offset fields are 11-bit signed, x in bits 0-10 and y in bits 11-21. In
             // 0x3FF800 the y field is all ones, so -1, and x must not pick up any of those bits.
             EXPECT_EQ(r.state.offsetX, 0);
             EXPECT_EQ(r.state.offsetY, -1);
         }},
        {"E5 x -1024",
         {},
         {0xE5000400},
         [](const Gp0DrawRegisters& r) {
             EXPECT_EQ(r.state.offsetX, -1024);
             EXPECT_EQ(r.state.offsetY, 0);
         }},
        {"E6 mask",
         {},
         {0xE6000003},
         [](const Gp0DrawRegisters& r) {
             EXPECT_TRUE(r.state.maskSet);
             EXPECT_TRUE(r.state.maskCheck);
         }},
        {"textured gouraud polygon page",
         {},
         {0x34000000, 0, 0, 0, 0, 0x01A50000, 0, 0, 0},
         [](const Gp0DrawRegisters& r) {
             // With gouraud shading a colour word precedes the second vertex, so the page
             // attribute is in word 5 rather than word 4. 0x01A5 gives page 5, blend 1 and mode 3.
             // The next row puts the same bits in colour and position words, where they must be
             // ignored.
             EXPECT_EQ(r.state.pageX, 5 * 64);
             EXPECT_EQ(r.state.blend, 1);
             EXPECT_EQ(r.state.mode, 2) << "mode 3 limited";
         }},
        {"untextured polygon",
         {},
         {0x30000000, 0, 0x01A50000, 0, 0, 0x01A50000},
         [](const Gp0DrawRegisters& r) { EXPECT_EQ(r.state.pageX, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh mirror, so no register value leaks from one row to the
        // next.
        Gp0DrawState m;
        for (const std::uint32_t& w : c.setup) {
            // Permission comes from a GP1 word, which is not part of the GP0 stream, so it goes
            // through setControl instead of execute.
            if ((w >> 24) == 0x09)
                m.setControl((w & 1) != 0, -1);
            else
                m.execute(std::span<const std::uint32_t>(&w, 1));
        }
        m.execute(c.words);
        c.check(m.registers());
    }
}

TEST(Gp0DrawState, ApplyAndDescribe) {
    Gp0DrawState m;
    const std::uint32_t offset[] = {0xE5000064}; // x 100
    m.execute(offset);
    DrawPrimitive sprite;
    sprite.kind = 2;
    sprite.vertexCount = 1;
    sprite.vertices[0].x = 1000;
    m.apply(sprite);
    // 1000 + 100 = 1100 is beyond the signed 11-bit maximum of 1023 and wraps to 1100 - 2048 =
    // -948. The polygon below gets the same offset and keeps 1100.
    EXPECT_EQ(sprite.vertices[0].x, -948) << "sprites wrap to 11 bits";
    DrawPrimitive poly;
    poly.vertexCount = 3;
    poly.vertices[2].x = 1000;
    m.apply(poly);
    EXPECT_EQ(poly.vertices[2].x, 1100);
    EXPECT_EQ(poly.vertices[3].x, 0) << "only the first vertexCount vertices";

    EXPECT_EQ(
        Gp0DrawState::describe(Gp0DrawState().registers()),
        "area (0,0)-(0,0) offset (0,0) page (0,0) mode 0 blend 0 window 0/0 0/0 mask set false check false "
        "skip -1 texDisable false/false flip -- dfe false displaySkip -1");
    Gp0DrawRegisters r;
    // This initializer follows the member order of RecordDrawState, so reordering or inserting a
    // member changes what the expected text should say.
    r.state = {1, 2, 3, 4, -5, 6, 64, 256, 2, 3, 1, 2, 3, 4, true, false, 0};
    r.texDisable = 1;
    r.flipY = true;
    r.dfe = 1;
    r.displaySkip = 1;
    EXPECT_EQ(Gp0DrawState::describe(r),
              "area (1,2)-(3,4) offset (-5,6) page (64,256) mode 2 blend 3 window 1/2 3/4 "
              "mask set true check false skip 0 texDisable true/false flip -y dfe true "
              "displaySkip 1");
    Gp0DrawState fromState(RecordDrawState{.skipParity = 1});
    // A mirror built from a recorded state takes its display skip from that state's skipParity;
    // the soft reset returns both to -1.
    EXPECT_EQ(fromState.registers().displaySkip, 1);
    fromState.softReset();
    EXPECT_EQ(fromState.registers().displaySkip, -1);
    EXPECT_EQ(fromState.drawState().skipParity, -1);
}

} // namespace

namespace {

TEST(Gp0DrawState, DecodePackets) {
    using psx::present::RecordEntry;
    const std::vector<std::uint32_t> words = {
        0x00000000, 0x00000000,                         // packet 0: two no-ops
        0xE5000064, 0x60000000, 0x000003E8, 0x00010001, // packet 1: offset 100, a 1 x 1 sprite at x 1000
        0x48000000, 0x00000000, 0x00020002, 0x00040004,
        0x55555555, 0x02000000,             // packet 2: poly-line, then skipped
        0xA0000000, 0x00000000, 0x00010001, // packet 3: an upload
        0x20000000, 0x00000000,             // packet 4: a triangle cut short
    };
    // Each entry gives the packet's address, the index of its first word, its word count and the
    // site copied to its primitives. The second packet therefore covers words 2 to 5.
    const CapturedPacket packets[] = {
        {0x80001000, 0, 2, 0}, {0x80002000, 2, 4, 0x80050000}, {0x80003000, 6, 6, 0}};
    std::vector<RecordEntry> out;
    ASSERT_TRUE(Gp0DrawState::decodePackets(words, {}, std::span(packets).first(1), {}, out));
    EXPECT_TRUE(out.empty()) << "no-ops only";
    ASSERT_TRUE(Gp0DrawState::decodePackets(words, {}, packets, {}, out));
    // One sprite plus two segments from the three-point poly-line. The words left after the
    // terminator add no entry and do not fail the packet.
    ASSERT_EQ(out.size(), 3u);
    const auto& sprite = std::get<DrawPrimitive>(out[0]);
    EXPECT_EQ(sprite.vertices[0].x, -948);
    // A packet's address is that of its header word, which is not in the word list, so word n lies
    // at address + 4 + 4n. The sprite command is word 1, after the E5.
    EXPECT_EQ(sprite.wordAddress, 0x80002000u + 4 + 4);
    EXPECT_EQ(sprite.packetAddress, 0x80002000u);
    EXPECT_EQ(sprite.site, 0x80050000u);
    EXPECT_EQ(sprite.drawState.offsetX, 100);
    const auto& second = std::get<DrawPrimitive>(out[2]);
    EXPECT_EQ(second.kind, 1);
    EXPECT_EQ(second.vertices[0].x, 2 + 100) << "the mirror carries on across packets";
    EXPECT_EQ(second.vertices[1].x, 4 + 100);
    EXPECT_EQ(second.drawState, sprite.drawState) << "a poly-line's segments are drawn with the mirror's state";
    // The second segment still reports the address of the poly-line's command word, not that of
    // its own points.
    EXPECT_EQ(second.wordAddress, 0x80003004u);

    const CapturedPacket upload[] = {{0x80004000, 12, 3, 0}};
    out.clear();
    EXPECT_FALSE(Gp0DrawState::decodePackets(words, {}, upload, {}, out));
    // The no-op packet decodes, then the triangle has 2 of its 4 words; one bad packet fails the
    // whole call.
    const CapturedPacket cut[] = {{0x80001000, 0, 2, 0}, {0x80005000, 15, 2, 0}};
    EXPECT_FALSE(Gp0DrawState::decodePackets(words, {}, cut, {}, out));
    // The run would end at word 21, but the list holds 17.
    const CapturedPacket outside[] = {{0x80001000, 16, 5, 0}};
    EXPECT_FALSE(Gp0DrawState::decodePackets(words, {}, outside, {}, out)) << "a run past the word list";
    const std::vector<std::uint32_t> open = {0x48000000, 0, 0x00010001, 0x00020002};
    const CapturedPacket unterminated[] = {{0x80001000, 0, 4, 0}};
    out.clear();
    EXPECT_FALSE(Gp0DrawState::decodePackets(open, {}, unterminated, {}, out));
    // The three points give two segments before the missing terminator is noticed. Unlike
    // moveVerticesX, this decoder does not undo its work, so a caller must check the result before
    // using the entries.
    EXPECT_EQ(out.size(), 2u) << "what was decoded before the failure stays";
}

} // namespace
