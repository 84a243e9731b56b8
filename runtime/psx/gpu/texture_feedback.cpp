#include "psx/gpu/texture_feedback.h"

#include <algorithm>
#include <cstring>

namespace psx::gpu {

using psx::present::DrawPrimitive;

namespace {

std::uint64_t bitsFrom(std::int32_t lo, std::int32_t hi) {
    // Bits [lo, hi) of one 64-bit word, 0 <= lo < hi <= 64.
    const std::uint64_t upper = hi >= 64 ? ~0ull : (1ull << hi) - 1;
    return upper & ~((1ull << lo) - 1);
}

// Columns [lo, hi) of a map row as words first..last (inclusive) with the masks of the end words; no words
// (last < first) when the run is empty. 0 <= lo, hi <= 1024.
struct ColumnWords {
    std::int32_t first = 0;
    std::int32_t last = -1;
    std::uint64_t head = 0; // the first word's mask (the only word's, when first == last)
    std::uint64_t tail = 0;
};

ColumnWords columnWords(std::int32_t lo, std::int32_t hi) {
    ColumnWords c;
    if (lo >= hi) return c;
    c.first = lo / 64;
    c.last = (hi - 1) / 64;
    if (c.first == c.last) {
        c.head = bitsFrom(lo % 64, hi - c.first * 64);
    } else {
        c.head = bitsFrom(lo % 64, 64);
        c.tail = bitsFrom(0, hi - c.last * 64);
    }
    return c;
}

bool rowMeets(const std::uint64_t* row, const ColumnWords& c) {
    if (c.last < c.first) return false;
    if ((row[c.first] & c.head) != 0) return true;
    if (c.last == c.first) return false;
    for (std::int32_t w = c.first + 1; w < c.last; ++w)
        if (row[w] != 0) return true;
    return (row[c.last] & c.tail) != 0;
}

} // namespace

void VramBitmap::clear() {
    // A loaded map's stray bits go with every row a mark makes dirty, pending marks included.
    if (strays) settle();
    pendingCount = 0;
    pendingReach = {};
    // Nothing written since the last clear (the common case: most marks never leave the pending list), so
    // no row is dirty.
    if (marked.empty()) return;
    for (std::size_t w = 0; w < dirtyRows.size(); ++w) {
        std::uint64_t rows = dirtyRows[w];
        while (rows != 0) {
            const int bit = __builtin_ctzll(rows);
            rows &= rows - 1;
            const std::size_t y = w * 64 + static_cast<std::size_t>(bit);
            std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(y * 16), 16, 0);
        }
        dirtyRows[w] = 0;
    }
    marked = strays ? RecordRect{0, 0, 1024, 512} : RecordRect{};
}

void VramBitmap::setAll() {
    bits.fill(~0ull);
    dirtyRows.fill(~0ull);
    marked = {0, 0, 1024, 512};
    strays = false;
    pendingCount = 0;
    pendingReach = {};
}

void VramBitmap::settle() {
    for (std::uint32_t i = 0; i < pendingCount; ++i)
        write(pending[i]);
    pendingCount = 0;
    pendingReach = {};
}

void VramBitmap::write(const RecordRect& r) {
    marked.unite(r);
    // Every primitive of a record marks its bounds: the rows' words and masks are the same for each row.
    const ColumnWords c = columnWords(r.x0, r.x1);
    for (std::int32_t y = r.y0; y < r.y1;) {
        const std::int32_t word = y / 64;
        const std::int32_t end = std::min(r.y1, (word + 1) * 64);
        dirtyRows[static_cast<std::size_t>(word)] |= bitsFrom(y % 64, end - word * 64);
        y = end;
    }
    std::uint64_t* row = bits.data() + static_cast<std::size_t>(r.y0) * 16;
    for (std::int32_t y = r.y0; y < r.y1; ++y, row += 16) {
        row[c.first] |= c.head;
        if (c.last == c.first) continue;
        for (std::int32_t w = c.first + 1; w < c.last; ++w)
            row[w] = ~0ull;
        row[c.last] |= c.tail;
    }
}

bool VramBitmap::any(std::int32_t row, std::int32_t lo, std::int32_t hi) const {
    if (lo >= hi) return false;
    for (std::uint32_t i = 0; i < pendingCount; ++i) {
        const RecordRect& p = pending[i];
        if (row >= p.y0 && row < p.y1 && lo < p.x1 && hi > p.x0) return true;
    }
    if (row < marked.y0 || row >= marked.y1 || hi <= marked.x0 || lo >= marked.x1) return false;
    const std::uint64_t* words = bits.data() + static_cast<std::size_t>(row) * 16;
    for (std::int32_t x = lo; x < hi;) {
        const std::int32_t word = x / 64;
        const std::int32_t end = std::min(hi, (word + 1) * 64);
        if ((words[word] & bitsFrom(x % 64, end - word * 64)) != 0) return true;
        x = end;
    }
    return false;
}

bool VramBitmap::load(psx::platform::BlobReader& reader) {
    // A stored map carries no bounds: every bit may be set.
    marked = {0, 0, 1024, 512};
    pendingCount = 0;
    pendingReach = {};
    // BlobReader::array checks the byte count against the map's size and what remains.
    if (!reader.array(std::span<std::uint64_t>(bits))) return false;
    if (!reader.array(std::span<std::uint64_t>(dirtyRows))) return false;
    strays = false;
    for (std::size_t y = 0; y < 512 && !strays; ++y) {
        if ((dirtyRows[y / 64] >> (y % 64) & 1) != 0) continue;
        for (std::size_t w = 0; w < 16; ++w)
            strays = strays || bits[y * 16 + w] != 0;
    }
    return true;
}

RecordRect drawBounds(const DrawPrimitive& p) {
    if (p.kind == 2) return spriteDrawBounds(p);
    const std::int32_t n = std::clamp(p.vertexCount, 1, 4);
    std::int64_t x0 = p.vertices[0].x, y0 = p.vertices[0].y, x1 = x0, y1 = y0;
    for (std::int32_t i = 1; i < n; ++i) {
        const auto& v = p.vertices[static_cast<std::size_t>(i)];
        x0 = std::min<std::int64_t>(x0, v.x);
        y0 = std::min<std::int64_t>(y0, v.y);
        x1 = std::max<std::int64_t>(x1, v.x);
        y1 = std::max<std::int64_t>(y1, v.y);
    }
    return clippedDrawBounds(x0, y0, x1 + 1, y1 + 1, p.drawState);
}

RecordRect texelBox(const DrawPrimitive& p) {
    if (p.kind == 2) {
        const std::int32_t w = std::max(p.width, 1), h = std::max(p.height, 1);
        std::int32_t u0 = p.vertices[0].u, v0 = p.vertices[0].v;
        if (p.flipX) u0 -= w - 1;
        if (p.flipY) v0 -= h - 1;
        return {u0, v0, u0 + w, v0 + h};
    }
    const std::int32_t n = std::clamp(p.vertexCount, 1, 4);
    std::int32_t u0 = p.vertices[0].u, u1 = u0, v0 = p.vertices[0].v, v1 = v0;
    for (std::int32_t i = 1; i < n; ++i) {
        const auto& v = p.vertices[static_cast<std::size_t>(i)];
        u0 = std::min<std::int32_t>(u0, v.u);
        u1 = std::max<std::int32_t>(u1, v.u);
        v0 = std::min<std::int32_t>(v0, v.v);
        v1 = std::max<std::int32_t>(v1, v.v);
    }
    return {u0, v0, u1 + 1, v1 + 1};
}

void TextureFeedback::texturePage(const psx::present::RecordDrawState& state, bool disabled) {
    const bool newWide = state.mode != 0;
    if (wide == newWide && state.pageX == pageX && state.pageY == pageY && texDisable == disabled) return;
    map.clear();
    pageX = state.pageX;
    pageY = state.pageY;
    wide = newWide;
    texDisable = disabled;
}

bool TextureFeedback::overlapsSampled(const DrawPrimitive& p) const {
    const RecordRect box = texelBox(p);
    const auto& s = p.drawState;
    std::int32_t uLo, uHi, vLo, vHi;
    if (p.kind == 2) {
        uLo = box.x0;
        uHi = box.x1 - 1;
        if (s.windowMaskX != 0 || box.x0 < 0 || box.x1 > 256) uLo = 0, uHi = 255;
        vLo = box.y0;
        vHi = box.y1 - 1;
        if (s.windowMaskY != 0 || box.y0 < 0 || box.y1 > 256) vLo = 0, vHi = 255;
    } else {
        uLo = std::max(box.x0, 1) - 1;
        uHi = std::min(box.x1, 255);
        if (s.windowMaskX != 0) uLo = 0, uHi = 255;
        vLo = std::max(box.y0, 1) - 1;
        vHi = std::min(box.y1, 255);
        if (s.windowMaskY != 0) vLo = 0, vHi = 255;
    }
    if (vLo > vHi) return false;
    const std::int32_t shift = s.mode <= 0 ? 2 : s.mode == 1 ? 1 : 0;
    const ColumnRun run{s.pageX + (uLo >> shift), s.pageX + (uHi >> shift) + 1};
    // Any primitive may be asked about: a run that starts left of VRAM reads no column before 0.
    const std::int32_t lo = std::clamp(run.lo, 0, 2048);
    if (map.pendingCount != 0) {
        // The sampled texels as at most two column spans (the run, folded at column 1024) by at most two
        // row spans (the rows, folded at row 512); an empty span is [0, 0), which no pending mark meets.
        std::int32_t aLo = 0, aHi = 0, bHi = 0;
        if (run.hi <= 1024) {
            if (lo < run.hi) aLo = lo, aHi = run.hi;
        } else {
            if (lo < 1024) aLo = lo, aHi = 1024;
            bHi = std::min(run.hi, 2048) - 1024;
        }
        const auto start = static_cast<std::int32_t>((static_cast<std::int64_t>(s.pageY) + vLo) & 511);
        const std::int32_t end = start + vHi - vLo + 1;
        const std::int32_t rLo = start, rHi = std::min(end, 512), wrapHi = end - 512;
        const auto meets = [&](const RecordRect& r) {
            return ((r.y0 < rHi && r.y1 > rLo) || r.y0 < wrapHi) && ((r.x0 < aHi && r.x1 > aLo) || r.x0 < bHi);
        };
        if (meets(map.pendingReach)) {
            for (std::uint32_t i = 0; i < map.pendingCount; ++i)
                if (meets(map.pending[i])) return true;
        }
    }
    // The run's words and masks once, as testWrapped splits it, and then only the rows.
    // Only the columns within the marks' bounds can hold a set bit.
    const RecordRect& m = map.marked;
    const auto within = [&m](std::int32_t from, std::int32_t to) {
        return columnWords(std::max(from, m.x0), std::min(to, m.x1));
    };
    ColumnWords a, b;
    if (run.hi <= 1024) {
        a = within(lo, std::max(lo, run.hi));
    } else {
        a = within(std::min(lo, 1024), 1024);
        b = within(0, std::min(run.hi, 2048) - 1024);
    }
    if (a.last < a.first && b.last < b.first) return false;
    for (std::int32_t v = vLo; v <= vHi; ++v) {
        const std::int64_t row = (static_cast<std::int64_t>(s.pageY) + v) & 511;
        if (row < m.y0 || row >= m.y1) continue;
        const std::uint64_t* words = map.bits.data() + static_cast<std::size_t>(row) * 16;
        if (rowMeets(words, a) || rowMeets(words, b)) return true;
    }
    return false;
}

bool TextureFeedback::testWrapped(std::int32_t row, ColumnRun run) const {
    // Any run may be asked about: one that starts left of VRAM reads no column before 0.
    const std::int32_t lo = std::clamp(run.lo, 0, 2048);
    if (run.hi <= 1024) return map.any(row, lo, std::max(lo, run.hi));
    return map.any(row, std::min(lo, 1024), 1024) || map.any(row, 0, std::min(run.hi, 2048) - 1024);
}

void TextureFeedback::save(psx::platform::BlobWriter& writer) {
    map.settle();
    writer.array(std::span<const std::uint64_t>(map.bits));
    writer.array(std::span<const std::uint64_t>(map.dirtyRows));
    writer.i32(pageX);
    writer.i32(pageY);
    writer.boolean(wide);
    writer.boolean(texDisable);
}

bool TextureFeedback::load(psx::platform::BlobReader& reader) {
    if (!map.load(reader)) return false;
    pageX = reader.i32();
    pageY = reader.i32();
    wide = reader.boolean();
    texDisable = reader.boolean();
    return reader.ok();
}

} // namespace psx::gpu
