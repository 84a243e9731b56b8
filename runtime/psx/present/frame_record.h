#pragma once
// One display field of GPU work as the guest sent it to GP0: the ordered entries (primitives, fills,
// copies, uploads, read-backs), the two halfword pools the entries point into (CLUTs and upload pixels) and
// the lists that tie runs of entries to ordering-table slots and packet chains. The GP0 record tap builds
// the record in progress inside the GPU device; the presenter seals it once per field and the host renderer
// replays it. Records travel in save states in the stored form written by save().
//
// Capacity is never fatal: past kMaxEntries entries or kMaxPoolHalfwords halfwords in a pool the record is
// marked incomplete, which empties it, so a reader of an incomplete record has nothing to draw.
//
// Game thread only. A sealed record is handed over by swap; it is copied only on purpose (the explicit
// copies below, and the copies a restore hands the record rasterizer).
#include "psx/platform/blob_codec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace psx::present {

struct HorizontalMargins {
    std::int32_t left = 0;
    std::int32_t right = 0;
};

// A record's two windows: the frame window (the columns a present shows beside the picture) and the
// margins in use (the columns drawing reached beside it).
using RecordWindows = std::array<HorizontalMargins, 2>;

struct OtSlot {
    std::uint16_t table = 0;
    std::uint32_t bucket = 0;
    friend bool operator==(const OtSlot&, const OtSlot&) = default;
};

// The draw registers at one point of the record. Each field is held in the narrowest type that takes every
// value the GPU's registers give (10-bit corners, signed 11-bit offsets, 5-bit windows): every primitive
// carries one, and at 64 bytes they were a quarter of a record. Stored forms keep 32 bits a field.
struct RecordDrawState {
    std::int16_t areaX0 = 0, areaY0 = 0, areaX1 = 0, areaY1 = 0; // inclusive corners
    std::int16_t offsetX = 0, offsetY = 0;
    std::int16_t pageX = 0, pageY = 0; // VRAM pixels
    std::int8_t mode = 0;              // 0 4-bit CLUT, 1 8-bit CLUT, 2 direct
    std::int8_t blend = 0;
    std::int8_t windowMaskX = 0, windowMaskY = 0, windowOffsetX = 0, windowOffsetY = 0;
    bool maskSet = false;
    bool maskCheck = false;
    std::int8_t skipParity = -1; // row parity drawing skips, or -1 when it reaches every row
    friend bool operator==(const RecordDrawState&, const RecordDrawState&) = default;
};
static_assert(sizeof(RecordDrawState) == 26);

// A draw state in its stored form, 32 bits a number. Slot starts and table exits hold theirs so: nothing but
// a save reads them, so any stored value loads and saves again unchanged. A record's own state widens to it.
struct StoredDrawState {
    std::int32_t areaX0 = 0, areaY0 = 0, areaX1 = 0, areaY1 = 0;
    std::int32_t offsetX = 0, offsetY = 0;
    std::int32_t pageX = 0, pageY = 0;
    std::int32_t mode = 0;
    std::int32_t blend = 0;
    std::int32_t windowMaskX = 0, windowMaskY = 0, windowOffsetX = 0, windowOffsetY = 0;
    bool maskSet = false;
    bool maskCheck = false;
    std::int32_t skipParity = -1;
    StoredDrawState() = default;
    StoredDrawState(const RecordDrawState& s)
        : areaX0(s.areaX0), areaY0(s.areaY0), areaX1(s.areaX1), areaY1(s.areaY1), offsetX(s.offsetX),
          offsetY(s.offsetY), pageX(s.pageX), pageY(s.pageY), mode(s.mode), blend(s.blend),
          windowMaskX(s.windowMaskX), windowMaskY(s.windowMaskY), windowOffsetX(s.windowOffsetX),
          windowOffsetY(s.windowOffsetY), maskSet(s.maskSet), maskCheck(s.maskCheck), skipParity(s.skipParity) {}
    friend bool operator==(const StoredDrawState&, const StoredDrawState&) = default;
};

struct RecordVertex {
    std::int32_t x = 0, y = 0; // drawing coordinates, offset added
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t u = 0, v = 0;
    float subX = 0.0f, subY = 0.0f; // how far the vertex's GTE place lies off (x, y), when under 2 pixels
    float placeZ = 0.0f, placeW = 0.0f;
    std::uint32_t placeTag = 0;
};

// The small fields lie together after the vertex count, so that no padding lies between them (only the kind,
// before the count, leaves three bytes): the tap writes thousands a field, each once, in place.
struct DrawPrimitive {
    std::uint8_t kind = 0; // 0 polygon, 1 line, 2 sprite
    std::int32_t vertexCount = 0;
    std::uint8_t command = 0;
    bool textured = false;
    bool gouraud = false;
    bool semiTransparent = false;
    bool modulated = false;
    bool flipX = false, flipY = false;
    bool cropLayer = false;
    std::optional<std::uint8_t> outlineFont;
    std::uint16_t clut = 0;
    std::int32_t width = 0, height = 0; // sprites only
    std::uint32_t clutIndex = 0xFFFFFFFFu;
    std::uint32_t wordAddress = 0;
    std::uint32_t packetAddress = 0;
    std::uint32_t site = 0;
    std::uint32_t writer = 0;
    std::optional<OtSlot> slot;
    RecordDrawState drawState;
    std::array<RecordVertex, 4> vertices{};
};
static_assert(sizeof(DrawPrimitive) <= 232);

struct VramFill {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::uint16_t colour = 0;
    std::int32_t skipParity = -1;
};

struct VramCopy {
    std::int32_t srcX = 0, srcY = 0, dstX = 0, dstY = 0, width = 0, height = 0;
    bool maskSet = false, maskCheck = false;
    float srcSubX = 0, srcSubY = 0, dstSubX = 0, dstSubY = 0, sizeSubX = 0, sizeSubY = 0;
    std::optional<OtSlot> slot;
};

struct VramUpload {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool maskSet = false, maskCheck = false;
    std::uint32_t poolOffset = 0;
    std::uint32_t sourceAddress = 0;
};

struct ReadBackTexture {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t texX = 0, texY = 0, texWidth = 0, texHeight = 0;
    std::int32_t mode = 0; // texture colour depth; readers pass over an entry above 2, not one below 0
    std::array<std::uint8_t, 4> extra{};
};

// The alternative index is stored in saved records: never reorder.
using RecordEntry = std::variant<DrawPrimitive, VramFill, VramCopy, VramUpload, ReadBackTexture>;

struct SlotStart {
    OtSlot slot;
    std::uint64_t entry = 0;
    bool descending = false;
    StoredDrawState drawState;
};
struct TableExit {
    std::uint16_t table = 0;
    std::uint64_t entry = 0;
    StoredDrawState drawState;
};
struct ChainRun {
    std::uint32_t address = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    RecordDrawState drawState;
};
struct ChainSplice {
    ChainRun run;
    std::span<const RecordEntry> replacement;
    std::uint64_t position = 0; // written by splice
};

class FrameRecord {
public:
    static constexpr std::size_t kMaxEntries = 262144;
    static constexpr std::size_t kMaxPoolHalfwords = 8388608;
    static constexpr std::uint32_t kNoClut = 0xFFFFFFFFu;

    std::uint64_t sequence = 0;
    bool complete = true;
    std::vector<RecordEntry> entries;
    std::vector<std::uint16_t> clutPool;
    std::vector<std::uint16_t> uploadPool;
    std::vector<SlotStart> slotStarts;
    std::vector<TableExit> tableExits;
    std::vector<ChainRun> chainRuns;
    std::optional<std::int32_t> drawEntryField;
    std::array<HorizontalMargins, 2> frameWindows{};

    FrameRecord() = default;
    FrameRecord(FrameRecord&&) noexcept = default;
    FrameRecord& operator=(FrameRecord&&) noexcept = default;
    // Copies are explicit (splice, assignPools, replaceEntries): a record is large.
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

    void reset(std::uint64_t newSequence, bool isComplete);
    void append(const RecordEntry& entry);
    // A primitive is built in place: a record takes thousands per field, and going through a temporary
    // entry copied each one twice.
    void append(const DrawPrimitive& primitive);
    // Fills, copies and uploads are built in place too: an entry is as large as a primitive, and going
    // through a temporary entry copied all of it twice for a few words.
    void append(const VramFill& fill);
    void append(const VramCopy& copy);
    void append(const VramUpload& upload);
    // A new primitive at the end, default-initialised for its caller to fill, so that it is never copied;
    // null when the record is incomplete or, full, becomes so. Whatever may mark the record incomplete
    // (a pool append) must come before it: that drops the entries.
    DrawPrimitive* appendPrimitive();
    void markIncomplete();
    const RecordEntry* last() const { return entries.empty() ? nullptr : &entries.back(); }
    RecordEntry* last() { return entries.empty() ? nullptr : &entries.back(); }
    void dropLast() {
        if (!entries.empty()) entries.pop_back();
    }
    std::uint32_t appendClut(std::span<const std::uint16_t> halfwords);
    void appendUpload(VramUpload upload, std::span<const std::uint16_t> halfwords);

    void beginSlot(OtSlot slot, bool descending, const RecordDrawState& drawState);
    void exitTable(std::uint16_t table, const RecordDrawState& drawState);
    void beginChain(std::uint32_t address, const RecordDrawState& drawState);
    void endChain();

    std::span<const std::uint16_t> clut(const DrawPrimitive& primitive) const;
    std::span<const std::uint16_t> pixels(const VramUpload& upload) const;
    std::optional<std::int32_t> undrawnRowParity() const;

    void splice(const FrameRecord& from, std::span<ChainSplice> splices);
    void assignPools(const FrameRecord& from);
    void replaceEntries(std::span<const RecordEntry> replacement);

    bool validate(std::string& error);
    // Whether a GTE place's depth and extent are ones a projection gives, as validate asks of every vertex.
    static bool placeFits(float z, float w);
    void save(psx::platform::BlobWriter& writer) const;
    bool load(psx::platform::BlobReader& reader, std::string& error);

private:
    bool roomForEntry();
    bool fail(std::string& error, std::string message);
};

} // namespace psx::present
