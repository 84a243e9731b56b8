/*
 * Turns the words of GP0 commands into the record's vertices, primitives, fills and copies, and
 * refines them with the GTE places that came with the words. decodePacketPrimitive sorts a whole
 * packet into line, polygon or sprite. Positions are set in whole pixels first and places applied
 * second, because a place is kept as an offset from those pixels. Most decoders index the words
 * unchecked and rely on the caller for a complete command; decodePacketPrimitive and moveVerticesX
 * measure against wholeCommandLength themselves. Only DrawModeTracker remembers anything between
 * packets.
 */
#include "psx/present/gp0_primitive_decode.h"

#include <array>
#include <cmath>

namespace psx::gpu {

namespace {

// Matches command bytes 0x48-0x4F and 0x58-0x5F: the mask leaves out bit 28, so flat and gouraud
// poly-lines both pass. wholeCommandLength returns 0 for exactly these.
bool decodeIsPolyLine(std::uint32_t word) {
    return (word & 0xE8000000u) == 0x48000000u;
}

// The places may cover fewer words than the view holds, so an index past their end means the same
// as an empty entry: null, and the caller keeps whole pixels.
const GtePlace* placeAt(PacketView view, std::size_t index) {
    if (index >= view.places.size() || !view.places[index]) return nullptr;
    return &*view.places[index];
}

// A difference of a pixel or more gives 0, as does a NaN, for which the comparison is false. Each
// axis is judged alone here, while applyPlace keeps or drops both together.
float keptBelowOne(float v) {
    return std::fabs(v) < 1.0f ? v : 0.0f;
}

} // namespace

TransferRegion Gp0Command::transferRegion(Gp0RectWords w) {
    TransferRegion r;
    r.x = static_cast<std::int32_t>(w.position & 0x3FF);
    r.y = static_cast<std::int32_t>((w.position >> 16) & 0x1FF);
    r.width = static_cast<std::int32_t>(w.size & 0x3FF);
    // A size field of 0 stands for the full extent, which the mask cannot hold: 1024 (0x400)
    // masked with 0x3FF is 0 and becomes 1024 again; a height of 512 does the same.
    if (r.width == 0) r.width = 1024;
    r.height = static_cast<std::int32_t>((w.size >> 16) & 0x1FF);
    if (r.height == 0) r.height = 512;
    return r;
}

RecordVertex colourVertex(std::uint32_t word) {
    RecordVertex v;
    setColour(v, word);
    return v;
}

// Packs texture page and CLUT into one value: page attribute in the high half, 15-bit CLUT in the
// low. The page sits with the second vertex's texture coordinates, word 4 when flat and word 5
// when a second colour word comes before it. The polygon must be textured.
std::uint32_t polygonTexture(std::span<const std::uint32_t> words) {
    const bool gouraud = (words[0] >> 28 & 1) != 0;
    return (words[gouraud ? 5 : 4] >> 16) << 16 | ((words[2] >> 16) & 0x7FFF);
}

void decodePlacedLineEnds(PacketView view, RecordVertex& a, RecordVertex& b) {
    const auto& w = view.words;
    const bool gouraud = (w[0] >> 28 & 1) != 0;
    a = colourVertex(w[0]);
    setPosition(a, w[1]);
    b = RecordVertex{};
    if (gouraud) {
        setColour(b, w[2]);
        setPosition(b, w[3]);
    } else {
        b.r = a.r;
        b.g = a.g;
        b.b = a.b;
        setPosition(b, w[2]);
    }
    // A place has the index of its position word: 1 for the first end, then 2, or 3 when gouraud
    // puts a colour word between.
    if (view.places.size() >= 2 && view.places[1]) applyPlace(a, *view.places[1]);
    if (const GtePlace* p = placeAt(view, gouraud ? 3 : 2)) applyPlace(b, *p);
}

// Equal indices mean the point has no colour word of its own, so it starts as a copy of the
// previous point and keeps that colour.
RecordVertex polyLinePoint(PacketView view, std::size_t colourIndex, std::size_t positionIndex,
                           const RecordVertex& previous) {
    RecordVertex v = colourIndex == positionIndex ? previous : colourVertex(view.words[colourIndex]);
    setPosition(v, view.words[positionIndex]);
    // The copy brings the previous point's offsets along, and applyPlace leaves them untouched
    // when the new place lies 2 pixels or more away, so they are cleared first.
    v.subX = 0.0f;
    v.subY = 0.0f;
    if (const GtePlace* p = placeAt(view, positionIndex)) applyPlace(v, *p);
    return v;
}

void writeLineSegment(DrawPrimitive& p, std::uint32_t command, const RecordVertex& a, const RecordVertex& b) {
    p.kind = 1;
    p.vertexCount = 2;
    p.gouraud = (command >> 28 & 1) != 0;
    p.semiTransparent = (command >> 25 & 1) != 0;
    p.vertices[0] = a;
    p.vertices[1] = b;
}

DrawPrimitive lineSegment(std::uint32_t command, const RecordVertex& a, const RecordVertex& b) {
    DrawPrimitive p;
    writeLineSegment(p, command, a, b);
    return p;
}

// For example 0x0095 gives page (320, 256), blend 0 and mode 1: 5 * 64, 0x10 * 16, then bits 5-6
// and 7-8. The mode can come out as 3.
void applyTexPageAttribute(RecordDrawState& state, std::uint16_t a) {
    state.pageX = (a & 0xF) * 64;
    state.pageY = (a & 0x10) * 16;
    state.blend = (a >> 5) & 3;
    state.mode = (a >> 7) & 3;
}

VramFill decodeFill(std::span<const std::uint32_t> w, const RecordDrawState& state) {
    VramFill f;
    f.x = static_cast<std::int32_t>(w[1] & 0x3F0);
    f.y = static_cast<std::int32_t>((w[1] >> 16) & 0x1FF);
    // The width is rounded up to a multiple of 16 (1 gives 16, 1023 gives 1024), while x is
    // rounded down by its mask. A width or height of 0 stays 0 here, unlike in a copy.
    f.width = static_cast<std::int32_t>(((w[2] & 0x3FF) + 15) & ~15u);
    f.height = static_cast<std::int32_t>((w[2] >> 16) & 0x1FF);
    const std::uint32_t r = w[0] & 0xFF, g = (w[0] >> 8) & 0xFF, b = (w[0] >> 16) & 0xFF;
    f.colour = static_cast<std::uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10);
    f.skipParity = state.skipParity;
    return f;
}

VramCopy decodeCopy(PacketView view, const RecordDrawState& state) {
    const auto& w = view.words;
    VramCopy c;
    c.srcX = static_cast<std::int32_t>(w[1] & 0x3FF);
    c.srcY = static_cast<std::int32_t>((w[1] >> 16) & 0x1FF);
    c.dstX = static_cast<std::int32_t>(w[2] & 0x3FF);
    c.dstY = static_cast<std::int32_t>((w[2] >> 16) & 0x1FF);
    // Going through transferRegion gives a copy the rule that size 0 means 1024 by 512. The size
    // place below is then compared with that expanded size.
    const TransferRegion size = Gp0Command::transferRegion({0, w[3]});
    c.width = size.width;
    c.height = size.height;
    c.maskSet = state.maskSet;
    c.maskCheck = state.maskCheck;
    if (const GtePlace* p = placeAt(view, 1)) {
        c.srcSubX = keptBelowOne(p->x - static_cast<float>(c.srcX));
        c.srcSubY = keptBelowOne(p->y - static_cast<float>(c.srcY));
    }
    if (const GtePlace* p = placeAt(view, 2)) {
        c.dstSubX = keptBelowOne(p->x - static_cast<float>(c.dstX));
        c.dstSubY = keptBelowOne(p->y - static_cast<float>(c.dstY));
    }
    if (const GtePlace* p = placeAt(view, 3)) {
        c.sizeSubX = keptBelowOne(p->x - static_cast<float>(c.width));
        c.sizeSubY = keptBelowOne(p->y - static_cast<float>(c.height));
    }
    return c;
}

std::optional<DrawPrimitive> decodePacketPrimitive(PacketView view) {
    if (view.words.empty()) return std::nullopt;
    const std::uint32_t w0 = view.words[0];
    const std::uint32_t c = w0 >> 24;
    // The poly-line test must come before the length test: its length counts as 0, which any
    // packet would satisfy.
    if (c < 0x20 || c > 0x7F || decodeIsPolyLine(w0)) return std::nullopt;
    if (view.words.size() < wholeCommandLength(w0)) return std::nullopt;
    const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(w0);
    if (c >= 0x40 && c <= 0x5F) {
        RecordVertex a, b;
        decodePlacedLineEnds(view, a, b);
        return lineSegment(w0, a, b);
    }
    DrawPrimitive p;
    p.textured = flags.textured;
    p.semiTransparent = flags.semiTransparent;
    p.modulated = flags.textured && !flags.raw;
    if (c < 0x40) {
        p.kind = 0;
        p.vertexCount = flags.quad ? 4 : 3;
        p.gouraud = flags.gouraud;
        std::size_t cursor = 0;
        RecordVertex previous;
        for (std::int32_t i = 0; i < p.vertexCount; ++i) {
            // The index has to be taken before polygonVertex moves the cursor on. The position
            // words of a textured triangle are 1, 3, 5 when flat and 1, 4, 7 when gouraud.
            const std::size_t at = polygonPositionWord(cursor, flags, i == 0);
            RecordVertex v = polygonVertex(view.words, cursor, flags, previous, i == 0);
            if (const GtePlace* place = placeAt(view, at)) applyPlace(v, *place);
            p.vertices[static_cast<std::size_t>(i)] = v;
            previous = v;
        }
        // Only a textured polygon carries its own page. Other primitives leave the default draw
        // state for DrawModeTracker::apply to complete.
        if (flags.textured) {
            p.clut = static_cast<std::uint16_t>((view.words[2] >> 16) & 0x7FFF);
            applyTexPageAttribute(p.drawState,
                                  static_cast<std::uint16_t>(view.words[flags.gouraud ? 5 : 4] >> 16));
        }
        return p;
    }
    writeSprite(p, view);
    return p;
}

void writeSprite(DrawPrimitive& p, PacketView view) {
    const std::uint32_t w0 = view.words[0];
    const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(w0);
    p.textured = flags.textured;
    p.semiTransparent = flags.semiTransparent;
    p.modulated = flags.textured && !flags.raw;
    p.kind = 2;
    p.vertexCount = 1;
    RecordVertex& v = p.vertices[0];
    setColour(v, w0);
    setPosition(v, view.words[1]);
    if (flags.textured) {
        v.u = static_cast<std::uint8_t>(view.words[2]);
        v.v = static_cast<std::uint8_t>(view.words[2] >> 8);
        p.clut = static_cast<std::uint16_t>((view.words[2] >> 16) & 0x7FFF);
    }
    // In a sprite command bits 27-28 are a size code, not the quad and gouraud flags, so those two
    // members of `flags` go unused here.
    switch ((w0 >> 27) & 3) {
    case 1:
        p.width = p.height = 1;
        break;
    case 2:
        p.width = p.height = 8;
        break;
    case 3:
        p.width = p.height = 16;
        break;
    default: {
        // The size word follows the texture word when there is one. A size of 0 is kept as 0.
        const std::uint32_t s = view.words[flags.textured ? 3 : 2];
        p.width = static_cast<std::int32_t>(s & 0x3FF);
        p.height = static_cast<std::int32_t>((s >> 16) & 0x1FF);
    }
    }
    if (view.places.size() >= 2 && view.places[1]) applyPlace(v, *view.places[1]);
}

// Shifts every vertex and sprite position in a run of commands by dx. The first pass only collects
// the position words, so a poly-line, a cut-off command or a full table returns false with the
// words unchanged. Other commands are stepped over by their length.
bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx) {
    std::array<std::size_t, 256> positions{};
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < words.size()) {
        const std::uint32_t w = words[at];
        const std::uint32_t c = w >> 24;
        // Besides being refused, a poly-line has length 0 and would keep the loop from advancing.
        if (c >= 0x40 && c <= 0x5F && decodeIsPolyLine(w)) return false;
        const std::uint32_t length = wholeCommandLength(w);
        if (words.size() - at < length) return false;
        const std::uint32_t t = (w >> 26) & 1, g = (w >> 28) & 1;
        if (c >= 0x60 && c <= 0x7F) {
            if (count == positions.size()) return false;
            positions[count++] = at + 1;
        } else if (c >= 0x20 && c <= 0x5F) {
            const bool line = c >= 0x40;
            const std::uint32_t n = line ? 2 : ((w >> 27 & 1) != 0 ? 4 : 3);
            // Distance between position words: a gouraud textured quad has step 3, so positions 1,
            // 4, 7 and 10 of its 12 words. Lines carry no texture coordinates, so their bit 26 is
            // ignored.
            const std::uint32_t step = 1 + (line ? 0 : t) + g;
            // A packet of at most 255 words holds fewer position words than the table; a longer span that
            // holds more is refused whole rather than moved in part.
            if (positions.size() - count < n) return false;
            for (std::uint32_t k = 0; k < n; ++k)
                positions[count++] = at + 1 + k * step;
        }
        at += length;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t& w = words[positions[i]];
        // The sum is cut to the low half so that no carry reaches y: x 0 moved by -1 becomes
        // 0xFFFF, which positionX reads as -1.
        w = (w & 0xFFFF0000u) | ((w + static_cast<std::uint32_t>(dx)) & 0xFFFFu);
    }
    return true;
}

} // namespace psx::gpu

namespace psx::present {

// Looks only at the packet's first word. Until an E1 has been taken the word is 0, which apply
// reads as page (0, 0), blend 0, mode 0.
bool DrawModeTracker::take(std::span<const std::uint32_t> words) {
    if (words.empty() || (words[0] >> 24) != 0xE1) return false;
    word = words[0];
    return true;
}

void DrawModeTracker::apply(DrawPrimitive& primitive) const {
    // A textured polygon already has the page from its own words, which the tracked one must not
    // overwrite.
    if (primitive.kind == 0 && primitive.textured) return;
    psx::gpu::applyTexPageAttribute(primitive.drawState, static_cast<std::uint16_t>(word & 0xFFFF));
}

} // namespace psx::present
