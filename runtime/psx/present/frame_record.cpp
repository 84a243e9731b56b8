#include "psx/present/frame_record.h"

#include "tallow/log.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace psx::present {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

namespace {

template <typename T>
void clearAndRelease(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

std::uint64_t clutLength(const DrawPrimitive& p) {
    return p.drawState.mode == 0 ? 16 : 256;
}

// A copy's and a read-back's rectangles: each coordinate inside VRAM and each size within it (a rectangle
// may wrap at the right and bottom edges). The planner adds their corners and steps an overlapping copy
// in 32 bits, which overflows past these bounds.
bool vramRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
    return x >= 0 && x < 1024 && y >= 0 && y < 512 && width >= 0 && width <= 1024 && height >= 0 &&
           height <= 512;
}

bool within(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v >= lo && v <= hi;
}

// What the GPU's registers can hold, as the record tap copies them: draw area corners of 10 bits, a signed
// 11-bit offset, a texture page of 64-pixel columns in the top or bottom half, 5-bit texture windows.
bool drawStateFits(const RecordDrawState& s) {
    return within(s.areaX0, 0, 1023) && within(s.areaY0, 0, 1023) && within(s.areaX1, 0, 1023) &&
           within(s.areaY1, 0, 1023) && within(s.offsetX, -1024, 1023) && within(s.offsetY, -1024, 1023) &&
           within(s.pageX, 0, 960) && within(s.pageY, 0, 256) && within(s.mode, 0, 2) && within(s.blend, 0, 3) &&
           within(s.windowMaskX, 0, 31) && within(s.windowMaskY, 0, 31) && within(s.windowOffsetX, 0, 31) &&
           within(s.windowOffsetY, 0, 31) && within(s.skipParity, -1, 1);
}

// A GTE place's offset from its integer vertex is kept only under 2 pixels.
bool subOffsetFits(float f) {
    return std::isfinite(f) && f > -2.0f && f < 2.0f;
}

// Vertex coordinates are the GPU's signed 11 bits plus the signed 11-bit draw offset; a sprite is at most
// 1023 x 511. The planner adds vertices, sizes and draw-state values in 32 bits and turns sub-pixel offsets
// and inverted depths into integers and floats: past these bounds the sums overflow and the conversions
// leave their types' range.
bool primitiveFits(const DrawPrimitive& p) {
    if (!within(p.width, 0, 1024) || !within(p.height, 0, 512) || !drawStateFits(p.drawState)) return false;
    for (const RecordVertex& v : p.vertices) {
        if (!within(v.x, -2048, 2046) || !within(v.y, -2048, 2046) || !subOffsetFits(v.subX) ||
            !subOffsetFits(v.subY) || !FrameRecord::placeFits(v.placeZ, v.placeW))
            return false;
    }
    return true;
}

void writeF32(BlobWriter& w, float f) {
    w.u32(std::bit_cast<std::uint32_t>(f));
}
float readF32(BlobReader& r) {
    return std::bit_cast<float>(r.u32());
}

// A record's own state or a stored one, in the stored order: fifteen numbers of 32 bits, then the mask bits.
template <typename State>
void writeState(BlobWriter& w, const State& s) {
    for (std::int32_t v : std::initializer_list<std::int32_t>{
             s.areaX0, s.areaY0, s.areaX1, s.areaY1, s.offsetX, s.offsetY, s.pageX, s.pageY, s.mode, s.blend,
             s.windowMaskX, s.windowMaskY, s.windowOffsetX, s.windowOffsetY, s.skipParity})
        w.i32(v);
    w.boolean(s.maskSet);
    w.boolean(s.maskCheck);
}

// A stored field is 32 bits wide; one its narrower type cannot hold is read as the type's least value, which
// no register gives and validation refuses.
template <typename T>
T narrowed(std::int32_t v) {
    if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    return std::numeric_limits<T>::min();
}

// A state that validation bounds (a primitive's, a chain run's).
RecordDrawState readState(BlobReader& r) {
    RecordDrawState s;
    for (std::int16_t* v : {&s.areaX0, &s.areaY0, &s.areaX1, &s.areaY1, &s.offsetX, &s.offsetY, &s.pageX, &s.pageY})
        *v = narrowed<std::int16_t>(r.i32());
    for (std::int8_t* v : {&s.mode, &s.blend, &s.windowMaskX, &s.windowMaskY, &s.windowOffsetX, &s.windowOffsetY,
                           &s.skipParity})
        *v = narrowed<std::int8_t>(r.i32());
    s.maskSet = r.boolean();
    s.maskCheck = r.boolean();
    return s;
}

StoredDrawState readStoredState(BlobReader& r) {
    StoredDrawState s;
    for (std::int32_t* v : {&s.areaX0, &s.areaY0, &s.areaX1, &s.areaY1, &s.offsetX, &s.offsetY, &s.pageX, &s.pageY,
                            &s.mode, &s.blend, &s.windowMaskX, &s.windowMaskY, &s.windowOffsetX, &s.windowOffsetY,
                            &s.skipParity})
        *v = r.i32();
    s.maskSet = r.boolean();
    s.maskCheck = r.boolean();
    return s;
}

void writeSlot(BlobWriter& w, const std::optional<OtSlot>& slot) {
    w.boolean(slot.has_value());
    w.u16(slot ? slot->table : 0);
    w.u32(slot ? slot->bucket : 0);
}
std::optional<OtSlot> readSlot(BlobReader& r) {
    const bool present = r.boolean();
    OtSlot slot{r.u16(), r.u32()};
    if (!present) return std::nullopt;
    return slot;
}

struct EntryWriter {
    BlobWriter& w;
    void operator()(const DrawPrimitive& p) const {
        w.u8(p.kind);
        w.i32(p.vertexCount);
        for (bool b : {p.textured, p.gouraud, p.semiTransparent, p.modulated, p.flipX, p.flipY, p.cropLayer})
            w.boolean(b);
        w.i32(p.width);
        w.i32(p.height);
        for (const RecordVertex& v : p.vertices) {
            w.i32(v.x);
            w.i32(v.y);
            for (std::uint8_t c : {v.r, v.g, v.b, v.u, v.v})
                w.u8(c);
            for (float f : {v.subX, v.subY, v.placeZ, v.placeW})
                writeF32(w, f);
            w.u32(v.placeTag);
        }
        w.u32(p.clutIndex);
        w.u16(p.clut);
        writeState(w, p.drawState);
        w.u32(p.wordAddress);
        w.u32(p.packetAddress);
        w.u32(p.site);
        writeSlot(w, p.slot);
        w.u32(p.writer);
        w.u8(p.command);
        w.boolean(p.outlineFont.has_value());
        w.u8(p.outlineFont.value_or(0));
    }
    void operator()(const VramFill& f) const {
        for (std::int32_t v : {f.x, f.y, f.width, f.height, f.skipParity})
            w.i32(v);
        w.u16(f.colour);
    }
    void operator()(const VramCopy& c) const {
        for (std::int32_t v : {c.srcX, c.srcY, c.dstX, c.dstY, c.width, c.height})
            w.i32(v);
        w.boolean(c.maskSet);
        w.boolean(c.maskCheck);
        for (float f : {c.srcSubX, c.srcSubY, c.dstSubX, c.dstSubY, c.sizeSubX, c.sizeSubY})
            writeF32(w, f);
        writeSlot(w, c.slot);
    }
    void operator()(const VramUpload& u) const {
        for (std::int32_t v : {u.x, u.y, u.width, u.height})
            w.i32(v);
        w.boolean(u.maskSet);
        w.boolean(u.maskCheck);
        w.u32(u.poolOffset);
        w.u32(u.sourceAddress);
    }
    void operator()(const ReadBackTexture& t) const {
        for (std::int32_t v : {t.x, t.y, t.width, t.height, t.texX, t.texY, t.texWidth, t.texHeight, t.mode})
            w.i32(v);
        for (std::uint8_t b : t.extra)
            w.u8(b);
    }
};

RecordEntry readEntry(BlobReader& r, std::uint8_t index) {
    switch (index) {
    case 0: {
        DrawPrimitive p;
        p.kind = r.u8();
        p.vertexCount = r.i32();
        for (bool* b :
             {&p.textured, &p.gouraud, &p.semiTransparent, &p.modulated, &p.flipX, &p.flipY, &p.cropLayer})
            *b = r.boolean();
        p.width = r.i32();
        p.height = r.i32();
        for (RecordVertex& v : p.vertices) {
            v.x = r.i32();
            v.y = r.i32();
            for (std::uint8_t* c : {&v.r, &v.g, &v.b, &v.u, &v.v})
                *c = r.u8();
            for (float* f : {&v.subX, &v.subY, &v.placeZ, &v.placeW})
                *f = readF32(r);
            v.placeTag = r.u32();
        }
        p.clutIndex = r.u32();
        p.clut = r.u16();
        p.drawState = readState(r);
        p.wordAddress = r.u32();
        p.packetAddress = r.u32();
        p.site = r.u32();
        p.slot = readSlot(r);
        p.writer = r.u32();
        p.command = r.u8();
        const bool hasFont = r.boolean();
        const std::uint8_t font = r.u8();
        if (hasFont) p.outlineFont = font;
        return p;
    }
    case 1: {
        VramFill f;
        for (std::int32_t* v : {&f.x, &f.y, &f.width, &f.height, &f.skipParity})
            *v = r.i32();
        f.colour = r.u16();
        return f;
    }
    case 2: {
        VramCopy c;
        for (std::int32_t* v : {&c.srcX, &c.srcY, &c.dstX, &c.dstY, &c.width, &c.height})
            *v = r.i32();
        c.maskSet = r.boolean();
        c.maskCheck = r.boolean();
        for (float* f : {&c.srcSubX, &c.srcSubY, &c.dstSubX, &c.dstSubY, &c.sizeSubX, &c.sizeSubY})
            *f = readF32(r);
        c.slot = readSlot(r);
        return c;
    }
    case 3: {
        VramUpload u;
        for (std::int32_t* v : {&u.x, &u.y, &u.width, &u.height})
            *v = r.i32();
        u.maskSet = r.boolean();
        u.maskCheck = r.boolean();
        u.poolOffset = r.u32();
        u.sourceAddress = r.u32();
        return u;
    }
    default: {
        ReadBackTexture t;
        for (std::int32_t* v :
             {&t.x, &t.y, &t.width, &t.height, &t.texX, &t.texY, &t.texWidth, &t.texHeight, &t.mode})
            *v = r.i32();
        for (std::uint8_t& b : t.extra)
            b = r.u8();
        return t;
    }
    }
}

void writePool(BlobWriter& w, const std::vector<std::uint16_t>& pool) {
    w.u32(static_cast<std::uint32_t>(pool.size()));
    w.u32(static_cast<std::uint32_t>(pool.size() * 2));
    for (std::uint16_t h : pool)
        w.u16(h);
}

} // namespace

void FrameRecord::reset(std::uint64_t newSequence, bool isComplete) {
    sequence = newSequence;
    complete = isComplete;
    entries.clear();
    clutPool.clear();
    uploadPool.clear();
    slotStarts.clear();
    tableExits.clear();
    chainRuns.clear();
    drawEntryField.reset();
    frameWindows = {};
}

// Whether the record takes one more entry; a full record warns once and becomes incomplete.
bool FrameRecord::roomForEntry() {
    if (!complete) return false;
    if (entries.size() < kMaxEntries) {
        // The entries of a field are a megabyte written once: the entry after next is asked for while this
        // one is written, so its lines are on their way when it comes.
        const std::size_t ahead = entries.size() + 2;
        if (ahead < entries.capacity()) {
            const auto* lines = reinterpret_cast<const char*>(entries.data() + ahead);
            for (std::size_t at = 0; at < sizeof(RecordEntry); at += 64)
                __builtin_prefetch(lines + at, 1);
        }
        return true;
    }
    tallow::warn("record", "record {} reached {} entries; it is marked incomplete", sequence, kMaxEntries);
    markIncomplete();
    return false;
}

void FrameRecord::append(const RecordEntry& entry) {
    if (roomForEntry()) entries.push_back(entry);
}

void FrameRecord::append(const DrawPrimitive& primitive) {
    if (roomForEntry()) entries.emplace_back(std::in_place_type<DrawPrimitive>, primitive);
}

void FrameRecord::append(const VramFill& fill) {
    if (roomForEntry()) entries.emplace_back(std::in_place_type<VramFill>, fill);
}

void FrameRecord::append(const VramCopy& copy) {
    if (roomForEntry()) entries.emplace_back(std::in_place_type<VramCopy>, copy);
}

void FrameRecord::append(const VramUpload& upload) {
    if (roomForEntry()) entries.emplace_back(std::in_place_type<VramUpload>, upload);
}

DrawPrimitive* FrameRecord::appendPrimitive() {
    if (!roomForEntry()) return nullptr;
    // Copied from a fresh constant: a value-initialisation of this size becomes a string store, whose start-up
    // costs more than the plain moves of a copy.
    static constexpr DrawPrimitive kFresh{};
    return &std::get<DrawPrimitive>(entries.emplace_back(std::in_place_type<DrawPrimitive>, kFresh));
}

void FrameRecord::markIncomplete() {
    if (!complete) return;
    complete = false;
    clearAndRelease(entries);
    clearAndRelease(clutPool);
    clearAndRelease(uploadPool);
    clearAndRelease(slotStarts);
    clearAndRelease(tableExits);
    clearAndRelease(chainRuns);
}

std::uint32_t FrameRecord::appendClut(std::span<const std::uint16_t> halfwords) {
    if (!complete) return kNoClut;
    const std::uint64_t s = clutPool.size();
    if (s + halfwords.size() <= kMaxPoolHalfwords) {
        clutPool.insert(clutPool.end(), halfwords.begin(), halfwords.end());
        return static_cast<std::uint32_t>(s);
    }
    tallow::warn("record", "record {} CLUT pool reached {} halfwords; it is marked incomplete", sequence,
                 kMaxPoolHalfwords);
    markIncomplete();
    return kNoClut;
}

void FrameRecord::appendUpload(VramUpload upload, std::span<const std::uint16_t> halfwords) {
    if (!complete) return;
    const std::uint64_t s = uploadPool.size();
    if (s + halfwords.size() > kMaxPoolHalfwords) {
        tallow::warn("record", "record {} upload pool reached {} halfwords; it is marked incomplete",
                     sequence, kMaxPoolHalfwords);
        markIncomplete();
        return;
    }
    uploadPool.insert(uploadPool.end(), halfwords.begin(), halfwords.end());
    upload.poolOffset = static_cast<std::uint32_t>(s);
    append(upload);
}

void FrameRecord::beginSlot(OtSlot slot, bool descending, const RecordDrawState& drawState) {
    if (!complete) return;
    slotStarts.push_back({slot, entries.size(), descending, drawState});
}

void FrameRecord::exitTable(std::uint16_t table, const RecordDrawState& drawState) {
    if (!complete) return;
    tableExits.push_back({table, entries.size(), drawState});
}

void FrameRecord::beginChain(std::uint32_t address, const RecordDrawState& drawState) {
    if (!complete) return;
    chainRuns.push_back({address, entries.size(), entries.size(), drawState});
}

void FrameRecord::endChain() {
    if (!complete || chainRuns.empty()) return;
    chainRuns.back().end = entries.size();
}

std::span<const std::uint16_t> FrameRecord::clut(const DrawPrimitive& primitive) const {
    if (primitive.clutIndex == kNoClut) return {};
    const std::uint64_t n = clutLength(primitive);
    if (std::uint64_t{primitive.clutIndex} + n > clutPool.size()) return {};
    return {clutPool.data() + primitive.clutIndex, static_cast<std::size_t>(n)};
}

std::span<const std::uint16_t> FrameRecord::pixels(const VramUpload& upload) const {
    // Two negative sizes would multiply into a count of pixels that no upload holds.
    if (upload.width <= 0 || upload.height <= 0) return {};
    const std::uint64_t n = std::uint64_t(upload.width) * std::uint64_t(upload.height);
    if (std::uint64_t{upload.poolOffset} + n > uploadPool.size()) return {};
    return {uploadPool.data() + upload.poolOffset, static_cast<std::size_t>(n)};
}

std::optional<std::int32_t> FrameRecord::undrawnRowParity() const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::int32_t parity;
        if (const auto* p = std::get_if<DrawPrimitive>(&*it))
            parity = p->drawState.skipParity;
        else if (const auto* f = std::get_if<VramFill>(&*it))
            parity = f->skipParity;
        else
            continue;
        if (parity >= 0) return parity;
        return std::nullopt;
    }
    return std::nullopt;
}

void FrameRecord::splice(const FrameRecord& from, std::span<ChainSplice> splices) {
    assignPools(from);
    drawEntryField = from.drawEntryField;
    std::uint64_t cursor = 0;
    const std::uint64_t n = from.entries.size();
    for (ChainSplice& s : splices) {
        // A run that names entries past the source's end is not read past it, and a run nested in an earlier
        // one does not move the cursor back over entries already replaced, which would copy them again.
        const std::uint64_t first = std::min<std::uint64_t>(s.run.first, n);
        for (; cursor < first; ++cursor)
            entries.push_back(from.entries[cursor]);
        s.position = entries.size();
        entries.insert(entries.end(), s.replacement.begin(), s.replacement.end());
        cursor = std::max(cursor, std::min<std::uint64_t>(s.run.end, n));
    }
    for (; cursor < n; ++cursor)
        entries.push_back(from.entries[cursor]);
}

void FrameRecord::assignPools(const FrameRecord& from) {
    sequence = from.sequence;
    complete = from.complete;
    frameWindows = from.frameWindows;
    clutPool = from.clutPool;
    uploadPool = from.uploadPool;
    entries.clear();
    slotStarts.clear();
    tableExits.clear();
    chainRuns.clear();
}

void FrameRecord::replaceEntries(std::span<const RecordEntry> replacement) {
    if (!complete) return;
    entries.assign(replacement.begin(), replacement.end());
    slotStarts.clear();
    tableExits.clear();
    chainRuns.clear();
}

bool FrameRecord::fail(std::string& error, std::string message) {
    error = std::move(message);
    reset(0, true);
    return false;
}

// Depths and extents are finite and of the size a projection gives; a positive depth is inverted, so it is
// not so small that its inverse leaves the float range.
bool FrameRecord::placeFits(float z, float w) {
    constexpr float kLargest = 16777216.0f;
    constexpr float kSmallestDepth = 1.0f / 65536.0f;
    return std::isfinite(z) && std::isfinite(w) && z <= kLargest && (z <= 0.0f || z >= kSmallestDepth) &&
           std::fabs(w) <= kLargest;
}

bool FrameRecord::validate(std::string& error) {
    const std::uint64_t count = entries.size();
    for (const RecordEntry& e : entries) {
        if (const auto* u = std::get_if<VramUpload>(&e)) {
            if (u->width < 0 || u->height < 0)
                return fail(error, "frame record: an upload's pixels lie past the pool");
            const std::uint64_t n = std::uint64_t(u->width) * std::uint64_t(u->height);
            if (n != 0 && std::uint64_t{u->poolOffset} + n > uploadPool.size())
                return fail(error, "frame record: an upload's pixels lie past the pool");
        } else if (const auto* p = std::get_if<DrawPrimitive>(&e)) {
            if (p->kind > 2 || p->vertexCount < 1 || p->vertexCount > 4 ||
                (p->clutIndex != kNoClut && std::uint64_t{p->clutIndex} + clutLength(*p) > clutPool.size()))
                return fail(error, "frame record: a primitive's kind, vertex count or CLUT does not decode");
            if (!primitiveFits(*p))
                return fail(error, "frame record: a primitive's vertices, size, draw state or GTE places lie "
                                   "outside what the GPU produces");
        } else if (const auto* c = std::get_if<VramCopy>(&e)) {
            if (!vramRect(c->srcX, c->srcY, c->width, c->height) ||
                !vramRect(c->dstX, c->dstY, c->width, c->height))
                return fail(error, "frame record: a copy or read-back lies outside VRAM");
            // The planner turns each fraction, scaled, into a whole number of target pixels.
            for (float sub : {c->srcSubX, c->srcSubY, c->dstSubX, c->dstSubY, c->sizeSubX, c->sizeSubY})
                if (!subOffsetFits(sub))
                    return fail(error, "frame record: a copy's sub-pixel offsets are not finite numbers within "
                                       "(-2, 2)");
        } else if (const auto* t = std::get_if<ReadBackTexture>(&e)) {
            // The texture rectangle must lie inside VRAM as a whole: the planner adds its corners and shifts
            // them by the colour depth.
            if (!vramRect(t->x, t->y, t->width, t->height) || t->texX < 0 || t->texY < 0 || t->texWidth < 0 ||
                t->texHeight < 0 || std::int64_t{t->texX} + t->texWidth > 1024 ||
                std::int64_t{t->texY} + t->texHeight > 512)
                return fail(error, "frame record: a copy or read-back lies outside VRAM");
        }
    }
    // An in-between replay decodes a chain's packets from its run's draw state into primitives the planner
    // draws, so that state is bounded as a primitive's is.
    bool statesFit = true;
    for (const ChainRun& c : chainRuns)
        statesFit = statesFit && drawStateFits(c.drawState);
    if (!statesFit)
        return fail(error, "frame record: a chain run holds a draw state outside what the GPU produces");
    bool attributed = true;
    for (const SlotStart& s : slotStarts)
        attributed = attributed && s.entry <= count;
    for (const TableExit& t : tableExits)
        attributed = attributed && t.entry <= count;
    for (const ChainRun& c : chainRuns)
        attributed = attributed && c.first <= c.end && c.end <= count;
    if (!attributed)
        return fail(error, "frame record: a slot start, table exit or chain run lies past its entries");
    return true;
}

void FrameRecord::save(BlobWriter& w) const {
    w.u64(sequence);
    w.boolean(complete);
    w.boolean(drawEntryField.has_value());
    w.i32(drawEntryField.value_or(0));
    for (const HorizontalMargins& m : frameWindows) {
        w.i32(m.left);
        w.i32(m.right);
    }
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const RecordEntry& e : entries) {
        w.u8(static_cast<std::uint8_t>(e.index()));
        std::visit(EntryWriter{w}, e);
    }
    writePool(w, clutPool);
    writePool(w, uploadPool);
    w.u32(static_cast<std::uint32_t>(slotStarts.size()));
    for (const SlotStart& s : slotStarts) {
        writeSlot(w, s.slot);
        w.u64(s.entry);
        w.boolean(s.descending);
        writeState(w, s.drawState);
    }
    w.u32(static_cast<std::uint32_t>(tableExits.size()));
    for (const TableExit& t : tableExits) {
        w.u16(t.table);
        w.u64(t.entry);
        writeState(w, t.drawState);
    }
    w.u32(static_cast<std::uint32_t>(chainRuns.size()));
    for (const ChainRun& c : chainRuns) {
        w.u32(c.address);
        w.u64(c.first);
        w.u64(c.end);
        writeState(w, c.drawState);
    }
}

bool FrameRecord::load(BlobReader& r, std::string& error) {
    reset(0, true);
    const std::string prefix = "frame record: ";
    sequence = r.u64();
    complete = r.boolean();
    const bool hasField = r.boolean();
    const std::int32_t field = r.i32();
    if (hasField) drawEntryField = field;
    for (HorizontalMargins& m : frameWindows) {
        m.left = r.i32();
        m.right = r.i32();
    }
    const std::uint64_t n = r.u32();
    if (!r.ok() || n > kMaxEntries || r.size() - r.position() < n)
        return fail(error, prefix + "its entry count does not decode");
    entries.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t index = r.u8();
        if (r.ok() && index <= 4) {
            RecordEntry e = readEntry(r, index);
            if (r.ok()) {
                entries.push_back(std::move(e));
                continue;
            }
        }
        return fail(error,
                    prefix + "entry " + std::to_string(i) + " of " + std::to_string(n) + " does not decode");
    }
    for (std::vector<std::uint16_t>* pool : {&clutPool, &uploadPool}) {
        const std::uint64_t halfwords = r.u32();
        if (!r.ok() || halfwords > kMaxPoolHalfwords || r.size() - r.position() < halfwords)
            return fail(error, prefix + "a pool's size does not decode");
        pool->resize(halfwords);
        // A byte count cut short leaves no bytes after it, so it passes only with an empty pool, which has
        // nothing to copy; the read after it reports the short stream.
        const std::uint64_t bytes = r.u32();
        if (bytes != 2 * halfwords || r.size() - r.position() < bytes)
            return fail(error, prefix + "a pool's halfwords do not decode");
        for (std::uint16_t& h : *pool)
            h = r.u16();
    }
    const auto count = [&](const char* what, std::uint64_t& out) {
        out = r.u32();
        if (!r.ok() || out > kMaxEntries || r.size() - r.position() < out)
            return fail(error, prefix + "its " + what + " do not decode");
        return true;
    };
    std::uint64_t k = 0;
    if (!count("slot starts", k)) return false;
    slotStarts.resize(k);
    for (SlotStart& s : slotStarts) {
        s.slot = readSlot(r).value_or(OtSlot{});
        s.entry = r.u64();
        s.descending = r.boolean();
        s.drawState = readStoredState(r);
    }
    if (!count("table exits", k)) return false;
    tableExits.resize(k);
    for (TableExit& t : tableExits) {
        t.table = r.u16();
        t.entry = r.u64();
        t.drawState = readStoredState(r);
    }
    if (!count("chain runs", k)) return false;
    chainRuns.resize(k);
    for (ChainRun& c : chainRuns) {
        c.address = r.u32();
        c.first = r.u64();
        c.end = r.u64();
        c.drawState = readState(r);
    }
    if (!r.ok()) return fail(error, prefix + "it is truncated");
    return validate(error);
}

} // namespace psx::present
