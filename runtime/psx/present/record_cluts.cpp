/*
 * Gives re-decoded primitives a palette row in the in-between record's CLUT pool. Indexing a newer
 * record builds a sorted table from palette key to pool offset, and must come before the
 * primitives are resolved. Resolving looks the key up, adds a row from VRAM if it is missing, and
 * may replace a cycled row by a blend with the older record's. The table remembers the outcome, so
 * later primitives with the same key share the row.
 */
#include "psx/present/record_cluts.h"

#include "psx/present/motion_set.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

namespace psx::present {

namespace {

constexpr std::size_t kClutVramWidth = 1024;
constexpr std::size_t kClutVramHeight = 512;

// The mode is part of the key because one CLUT attribute names 16 entries in mode 0 and 256 in
// mode 1.
std::uint32_t keyOf(const DrawPrimitive& p) {
    return static_cast<std::uint32_t>(p.drawState.mode) << 16 | p.clut;
}

std::size_t rowLength(const DrawPrimitive& p) {
    return p.drawState.mode == 0 ? 16 : 256;
}

std::vector<RecordCluts::Indexed>::iterator lowerBound(std::vector<RecordCluts::Indexed>& index, std::uint32_t key) {
    return std::lower_bound(index.begin(), index.end(), key,
                            [](const RecordCluts::Indexed& e, std::uint32_t k) { return e.key < k; });
}

} // namespace

bool RecordCluts::paletteTextured(const DrawPrimitive& p) {
    return p.textured && (p.drawState.mode == 0 || p.drawState.mode == 1);
}

std::uint16_t crossFadedEntry(std::uint16_t older, std::uint16_t newer, float t) {
    if (older == 0 || newer == 0) return newer;
    std::uint16_t r = newer & 0x8000;
    for (int shift = 0; shift < 15; shift += 5) {
        const double o = (older >> shift) & 31, n = (newer >> shift) & 31;
        // Under the default rounding mode, halfway between 10 and 13 is 11.5 and gives 12, while
        // halfway between 10 and 11 gives 10.
        const auto c = static_cast<std::uint16_t>(std::nearbyint(o + (n - o) * static_cast<double>(t)));
        r |= static_cast<std::uint16_t>((c & 31) << shift);
    }
    // Two visible colours can round to zero: 0x0400 and 0x0001 at t 0.5 leave each channel at 0.
    // Returning the newer entry keeps the pixel from turning transparent.
    return r == 0 ? newer : r;
}

void RecordCluts::collect(const FrameRecord& record, std::vector<Indexed>& index) {
    index.clear();
    for (const RecordEntry& entry : record.entries) {
        const auto* p = std::get_if<DrawPrimitive>(&entry);
        if (!p || !paletteTextured(*p) || p->clutIndex == FrameRecord::kNoClut) continue;
        index.push_back({keyOf(*p), p->clutIndex, false});
    }
    // Ordering equal keys by offset makes the removal of duplicates keep the lowest offset,
    // whatever the order of drawing.
    std::sort(index.begin(), index.end(), [](const Indexed& a, const Indexed& b) {
        return a.key != b.key ? a.key < b.key : a.offset < b.offset;
    });
    index.erase(std::unique(index.begin(), index.end(), [](const Indexed& a, const Indexed& b) { return a.key == b.key; }),
                index.end());
}

const RecordCluts::Indexed* RecordCluts::find(std::span<const Indexed> index, std::uint32_t key) {
    const auto it = std::lower_bound(index.begin(), index.end(), key,
                                     [](const Indexed& e, std::uint32_t k) { return e.key < k; });
    return it != index.end() && it->key == key ? &*it : nullptr;
}

void RecordCluts::index(const FrameRecord& newer) {
    collect(newer, current_);
    olderIndex_.clear();
    // Without an older record resolving cannot cross-fade, and clearing the pointers drops those
    // of an earlier in-between.
    older_ = nullptr;
    rows_ = nullptr;
    t_ = 1.0f;
}

void RecordCluts::index(const FrameRecord& newer, const Between& between) {
    collect(newer, current_);
    if (between.older)
        collect(*between.older, olderIndex_);
    else
        olderIndex_.clear();
    // The pointers are borrowed: both objects must outlive the resolve calls that follow.
    older_ = between.older;
    rows_ = between.rows;
    t_ = between.t;
}

bool RecordCluts::resolve(FrameRecord& inBetween, DrawPrimitive& primitive, std::span<const std::uint16_t> vram) {
    if (!paletteTextured(primitive)) return true;
    const std::uint32_t key = keyOf(primitive);
    const std::size_t length = rowLength(primitive);
    // The low six bits count steps of 16 halfwords and the next nine give the line: 0x7FC5 is x
    // 80, y 511.
    const int x = 16 * (primitive.clut & 0x3F);
    const int y = (primitive.clut >> 6) & 0x1FF;
    auto it = lowerBound(current_, key);
    if (it == current_.end() || it->key != key) {
        // A CLUT that only the redrawn packets use: the row as VRAM holds it now, wrapping within its row (a
        // span shorter than the whole of VRAM reads as 0 rather than past its end).
        std::array<std::uint16_t, 256> row{};
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t at = static_cast<std::size_t>(y) * kClutVramWidth + (static_cast<std::size_t>(x) + i) % kClutVramWidth;
            row[i] = at < vram.size() && vram.size() >= kClutVramWidth * kClutVramHeight ? vram[at] : 0;
        }
        const std::uint32_t offset = inBetween.appendClut({row.data(), length});
        if (offset == FrameRecord::kNoClut) return false;
        // Inserting at the lower bound keeps the table sorted for later searches, and the returned
        // iterator replaces the one the insertion invalidates. The row is marked resolved because
        // it already holds the present colours and is not to be faded.
        it = current_.insert(it, Indexed{key, offset, true});
    }
    if (!it->resolved) {
        // Set before the outcome is known, so a row that needs no fade is not compared again for
        // the next primitive.
        it->resolved = true;
        const Indexed* old = older_ ? find(olderIndex_, key) : nullptr;
        const std::uint64_t pool = inBetween.clutPool.size();
        // The sums are 64-bit so that a large offset cannot wrap past the bounds check.
        if (old && rows_ && std::uint64_t{old->offset} + length <= older_->clutPool.size() &&
            std::uint64_t{it->offset} + length <= pool) {
            const std::span<const std::uint16_t> before{older_->clutPool.data() + old->offset, length};
            // The offset comes from the newer record, so the in-between's pool must still hold
            // that record's rows at the same places.
            const std::span<const std::uint16_t> after{inBetween.clutPool.data() + it->offset, length};
            if (!std::equal(before.begin(), before.end(), after.begin()) && rows_->steps(x, y, before, after)) {
                std::array<std::uint16_t, CycledRows::kStepHalfwords> faded{};
                // The blend is finished in a local array because appending can move the pool that
                // the newer row is read from.
                for (std::size_t i = 0; i < faded.size(); ++i) faded[i] = crossFadedEntry(before[i], after[i], t_);
                const std::uint32_t offset = inBetween.appendClut(faded);
                if (offset == FrameRecord::kNoClut) return false;
                // Redirecting the table entry leaves the unfaded row in the pool and sends later
                // primitives with this key to the blend.
                it->offset = offset;
                tallow::debug("clut", "in-between at t={:.2f} cross-fades the cycled CLUT row ({}, {})", t_, x, y);
            }
        }
    }
    primitive.clutIndex = it->offset;
    return true;
}

} // namespace psx::present
