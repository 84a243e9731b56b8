#pragma once
// Pure decoders from GP0 command words (and the GTE places that came with them) to the frame record's
// types: vertices, primitives, fills, copies and transfer rectangles. The record tap and the packet decoder
// use them; the ordering-table walk uses moveVerticesX. Nothing here logs or touches the GPU core.
#include "psx/present/frame_record.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::RecordDrawState;
using psx::present::RecordVertex;
using psx::present::VramCopy;
using psx::present::VramFill;

// The GTE place that may come with a GP0 word: the precise screen position the GTE computed for the vertex,
// two further values and a tag. A record's vertex carries the two values and the tag unchanged and the
// position only as its offset from the word's whole pixels, when under 2; a copy keeps only offsets under 1.
struct GtePlace {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
    std::uint32_t tag = 0;
};

// Command words with the places of the first of them (index k is the place of word k).
struct PacketView {
    std::span<const std::uint32_t> words;
    std::span<const std::optional<GtePlace>> places;
};

struct Gp0PrimitiveFlags {
    bool raw = false;             // bit 24
    bool semiTransparent = false; // bit 25
    bool textured = false;        // bit 26
    bool quad = false;            // bit 27
    bool gouraud = false;         // bit 28
    static Gp0PrimitiveFlags of(std::uint32_t word) {
        return {(word >> 24 & 1) != 0, (word >> 25 & 1) != 0, (word >> 26 & 1) != 0, (word >> 27 & 1) != 0,
                (word >> 28 & 1) != 0};
    }
};

struct Gp0RectWords {
    std::uint32_t position = 0;
    std::uint32_t size = 0;
};

struct TransferRegion {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Gp0Command {
    static TransferRegion transferRegion(Gp0RectWords words);
};

// The vertex decoders are inline: the record tap takes three or four vertices of every polygon a field
// draws through them.

// Signed 11-bit x (bits 0-10) and y (bits 16-26) of a position word.
inline std::int32_t positionX(std::uint32_t word) {
    return static_cast<std::int32_t>((word & 0x7FF) ^ 0x400) - 0x400;
}
inline std::int32_t positionY(std::uint32_t word) {
    return positionX(word >> 16);
}

inline void setPosition(RecordVertex& v, std::uint32_t word) {
    v.x = positionX(word);
    v.y = positionY(word);
}

inline void setColour(RecordVertex& v, std::uint32_t word) {
    v.r = static_cast<std::uint8_t>(word);
    v.g = static_cast<std::uint8_t>(word >> 8);
    v.b = static_cast<std::uint8_t>(word >> 16);
}

inline void applyPlace(RecordVertex& vertex, const GtePlace& place) {
    vertex.placeZ = place.z;
    vertex.placeW = place.w;
    vertex.placeTag = place.tag;
    const float dx = place.x - static_cast<float>(vertex.x);
    const float dy = place.y - static_cast<float>(vertex.y);
    if (std::fabs(dx) < 2.0f && std::fabs(dy) < 2.0f) {
        vertex.subX = dx;
        vertex.subY = dy;
    }
}

RecordVertex colourVertex(std::uint32_t word);

inline std::size_t polygonPositionWord(std::size_t cursor, Gp0PrimitiveFlags flags, bool first) {
    return first || flags.gouraud ? cursor + 1 : cursor;
}

inline RecordVertex polygonVertex(std::span<const std::uint32_t> words, std::size_t& cursor,
                                  Gp0PrimitiveFlags flags, const RecordVertex& previous, bool first) {
    RecordVertex v;
    if (first || flags.gouraud) {
        setColour(v, words[cursor++]);
    } else {
        v.x = previous.x;
        v.y = previous.y;
        v.r = previous.r;
        v.g = previous.g;
        v.b = previous.b;
        v.u = previous.u;
        v.v = previous.v;
    }
    setPosition(v, words[cursor++]);
    if (flags.textured) {
        v.u = static_cast<std::uint8_t>(words[cursor]);
        v.v = static_cast<std::uint8_t>(words[cursor] >> 8);
        ++cursor;
    }
    return v;
}
std::uint32_t polygonTexture(std::span<const std::uint32_t> words);
void decodePlacedLineEnds(PacketView view, RecordVertex& a, RecordVertex& b);
RecordVertex polyLinePoint(PacketView view, std::size_t colourIndex, std::size_t positionIndex,
                           const RecordVertex& previous);
DrawPrimitive lineSegment(std::uint32_t command, const RecordVertex& a, const RecordVertex& b);
// The in-place forms write what a fresh (default) primitive lacks: the record tap appends one and fills it
// with a line segment; the packet decoder fills its own with a sprite.
void writeLineSegment(DrawPrimitive& primitive, std::uint32_t command, const RecordVertex& a,
                      const RecordVertex& b);
// A sprite command (0x60-0x7F) whose view holds all its words.
void writeSprite(DrawPrimitive& primitive, PacketView view);
// Page, blend and mode from a texture page attribute (the mode is not limited).
void applyTexPageAttribute(RecordDrawState& state, std::uint16_t attribute);
VramFill decodeFill(std::span<const std::uint32_t> words, const RecordDrawState& state);
VramCopy decodeCopy(PacketView view, const RecordDrawState& state);
// Words of the whole command that starts with `word`, a quad counted whole; 0 for a poly-line. It depends
// on the command byte alone, which lets the record tap keep the unit lengths built on it in a table.
constexpr std::uint32_t wholeCommandLength(std::uint32_t word) {
    const std::uint32_t c = word >> 24;
    const std::uint32_t t = (word >> 26) & 1, g = (word >> 28) & 1;
    if (c >= 0x20 && c <= 0x3F) {
        const std::uint32_t n = (word >> 27 & 1) != 0 ? 4 : 3;
        return (n << t) + (g != 0 ? n : 1);
    }
    if (c >= 0x40 && c <= 0x5F) return (word & 0xE8000000u) == 0x48000000u ? 0 : 3 + g;
    if (c >= 0x60 && c <= 0x7F) return ((word >> 27) & 3) != 0 ? 2 + t : 3 + t;
    if (c == 0x02) return 3;
    if (c >= 0x80 && c <= 0x9F) return 4;
    if (c >= 0xA0 && c <= 0xDF) return 3;
    return 1;
}
std::optional<DrawPrimitive> decodePacketPrimitive(PacketView view);
bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx);

} // namespace psx::gpu

namespace psx::present {

// The last E1 word of a stream of packets, for primitives whose own words carry no texture page.
class DrawModeTracker {
public:
    bool take(std::span<const std::uint32_t> words);
    void apply(DrawPrimitive& primitive) const;
    std::uint32_t word = 0;
};

} // namespace psx::present
