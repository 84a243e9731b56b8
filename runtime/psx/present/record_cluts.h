#pragma once
// CLUT rows for the primitives of an in-between record. An in-between record is the newer record with some
// chains replaced by re-decoded packets whose primitives carry no CLUT pool offsets yet. Each gets the
// newer record's row for the same CLUT when the newer record has one, else the row in VRAM now. A palette
// the game cycles that changed between the older and the newer record is cross-faded at the in-between's
// fraction instead, so that it moves smoothly on every display field.
//
// Both indexes are sorted arrays; each CLUT key is resolved (and cross-faded) at most once per in-between.
// The index holds its pointers to the older record and the cycle rows only for one assembly. Emulation
// thread only.
#include "psx/present/frame_record.h"

#include <cstdint>
#include <span>
#include <vector>

namespace psx::present {

class CycledRows;

class RecordCluts {
public:
    struct Indexed {
        std::uint32_t key = 0; // texture colour mode << 16 | CLUT attribute
        std::uint32_t offset = 0;
        bool resolved = false;
    };
    struct Between {
        const FrameRecord* older = nullptr;
        float t = 1.0f;
        const CycledRows* rows = nullptr;
    };

    static void collect(const FrameRecord& record, std::vector<Indexed>& index);
    static const Indexed* find(std::span<const Indexed> index, std::uint32_t key);
    // A drawn, textured primitive of a 4-bit or 8-bit texture colour mode.
    static bool paletteTextured(const DrawPrimitive& primitive);

    void index(const FrameRecord& newer);
    void index(const FrameRecord& newer, const Between& between);
    // Sets a palette-textured primitive's CLUT pool offset (any other is left as it is); false when the
    // record's CLUT pool is full.
    bool resolve(FrameRecord& inBetween, DrawPrimitive& primitive, std::span<const std::uint16_t> vram);

    const std::vector<Indexed>& current() const { return current_; }

private:
    std::vector<Indexed> current_;
    std::vector<Indexed> olderIndex_;
    const FrameRecord* older_ = nullptr;
    const CycledRows* rows_ = nullptr;
    float t_ = 1.0f;
};

// One entry of a cycled CLUT row between an older and a newer entry: each 5-bit channel blended (ties to
// even), bit 15 from the newer; a transparent entry on either side, or a blend that comes out transparent,
// keeps the newer entry.
std::uint16_t crossFadedEntry(std::uint16_t older, std::uint16_t newer, float t);

} // namespace psx::present
