/*
 * Keeps a fixed array of upload rectangles in guest memory between the code that wants graphics in
 * VRAM and the code that sends them. append latches an object's requested graphic, has the guest
 * decompress it into a staging buffer and writes one entry per rectangle; upload sends the entries
 * that have a source and rewinds the write pointer; clear empties the array. decompress takes the
 * same path but returns the pixels and rectangles to the host and leaves the queue alone. Host
 * counters record the traffic for the closing report.
 */
#include "render/vram_rect_queue.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "tallow/log.h"

#include <algorithm>

namespace kr::vram_rect {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kAt;
using psx::cpu::kRa;
using psx::cpu::kV0;
using psx::cpu::kV1;

constexpr const char* kChannel = "kr-vram-rect";
constexpr const char* kCallName = "vram_rect::flushRect";
constexpr std::uint32_t kTurnCap = 8;
constexpr std::uint32_t kBandWidth = 4;   // VRAM units of one 16-texel, 4-bit band
constexpr std::uint32_t kBandHeight = 16; // lines of one band
constexpr std::uint32_t kRunBands = 16;   // bands in one full run

// The counters and the memory of the refusals printed (one line per field at most).
struct Counters {
    Census census;
    std::uint32_t lastRefusalField = 0;
    // Needed beside lastPrintedField, whose initial 0 would otherwise match a field counter of 0
    // and swallow the first warning.
    bool refusalPrinted = false;
    std::uint32_t lastPrintedField = 0;
};
// One set for the whole process: the functions take a Core, but they all count here.
Counters g_counters;

// The split of one graphic of n bands into upload rectangles: full runs first, then the remainder.
struct Piece {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
// Sixteen bands fill one row 64 units wide and 16 lines high, so for full rows the height in lines
// equals the number of bands covered, which is why callers subtract it from their count. 20 bands
// give 64 by 16, then the remaining 4 give 16 by 16; 40 bands give 64 by 32, then 32 by 16.
// Callers do not pass 0, which would still yield a height of 16.
Piece pieceFor(std::uint32_t bands) {
    const std::uint32_t width = std::min(bands, kRunBands) * kBandWidth;
    const std::uint32_t height = (std::max(bands, kBandHeight) / kBandHeight) * kBandHeight;
    return {static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

// Runs one of the game's routines as a resumable guest call. The routine is entered with ra at
// returnAddress, as the game's own jal inside the replaced routine leaves it (the call's start replaces
// the `ra` set here); the override sees its own ra again afterwards.
void callGuest(Core& core, std::uint32_t ra, std::uint32_t entry, std::uint32_t returnAddress) {
    const std::uint32_t saved = core.regs.r[kRa];
    core.regs.r[kRa] = ra;
    psx::cpu::callGuestToReturnResuming(core, kCallName, entry, returnAddress, std::nullopt, kTurnCap);
    core.regs.r[kRa] = saved;
}

struct Latched {
    std::uint32_t buffer = 0;
    std::uint32_t bands = 0;
};

// Latches the object's requested graphic and has the game decompress it into the object's staging
// buffer; nothing when it is latched already. v1 and v0 are given the requested and latched indices
// either way, as the game's routine loads them; the decompressor may change them.
std::optional<Latched> latchAndDecompress(Core& core, std::uint32_t object, std::uint32_t ra) {
    const std::uint8_t requested = core.mem_r8(object + kObjectRequested);
    const std::uint8_t latched = core.mem_r8(object + kObjectLatched);
    core.regs.r[kV1] = requested;
    core.regs.r[kV0] = latched;
    if (requested == latched) return std::nullopt;
    // The latch is written before the guest call and stays even if the queue later has no room, so
    // a repeated call with the same index does nothing.
    core.mem_w8(object + kObjectLatched, requested, ExecutableWriteSource::mapped_store);
    const std::uint32_t table = core.mem_r32(object + kObjectGraphicTable);
    // One word packs both facts about a graphic: the low 20 bits are its offset from the table,
    // the high 12 its band count. 0x01400800 means offset 0x800 and 20 bands.
    const std::uint32_t word = core.mem_r32(table + 4u * requested);
    const std::uint32_t buffer = stagingBuffer(static_cast<std::int8_t>(core.mem_r8(object + kObjectSelector)));
    core.regs.r[kA0] = table + (word & 0xFFFFFu);
    core.regs.r[kA1] = buffer;
    callGuest(core, ra, kDecompressor, kDecompressorReturn);
    return Latched{buffer, word >> 20};
}

// Counts every refusal, but warns only for the first one in a field. append stops at its first
// refused entry, so one call adds at most one refusal however many rectangles were left.
void refuse(std::uint32_t field, std::uint32_t ra, std::uint32_t object, const RectOrigin& origin) {
    Counters& c = g_counters;
    ++c.census.refusals;
    c.lastRefusalField = field;
    if (c.refusalPrinted && c.lastPrintedField == field) return;
    c.refusalPrinted = true;
    c.lastPrintedField = field;
    tallow::warn(kChannel,
                 "field {}: the queue is FULL. The appender call from 0x{:08X} for object 0x{:08X} at ({}, {}) "
                 "wanted an entry and there was none: kQueueEnd=0x{:08X} is item_objects[0], and the guest's own "
                 "uploader reads exactly {} entries, so an entry past kQueueEnd was never uploadable by retail "
                 "either. Denominator: {} of {} entries this run fit; the rest were refused rather than written "
                 "over the next guest structure. Further refusals in this field are counted, not printed",
                 field, ra, object, origin.x, origin.y, kQueueEnd, kEntryCapacity, c.census.entriesEmitted,
                 c.census.entriesEmitted + c.census.refusals);
}

void clearOverride(Core* core) {
    clear(*core);
}
void uploadOverride(Core* core) {
    upload(*core);
}
void appendOverride(Core* core) {
    // The coordinates are the signed low halves of the registers: 0x0000fff0 becomes -16. append
    // stores only 16 bits, so the entry gets the same halfword back.
    const auto low16 = [](std::uint32_t v) { return static_cast<std::int32_t>(static_cast<std::int16_t>(v)); };
    append(*core, core->regs.r[kA0], RectOrigin{low16(core->regs.r[kA1]), low16(core->regs.r[kA2])});
}

} // namespace

std::uint32_t stagingBuffer(std::int8_t selector) {
    if (selector == 3) return 0x8016dea8u;
    // The selector is widened with its sign before the unsigned multiplication, so -1 wraps to one
    // kStagingBytes below the base. Selector 3 does not follow this rule and has its own address.
    return 0x8016eea8u + kStagingBytes * static_cast<std::uint32_t>(static_cast<std::int32_t>(selector));
}

void install(Core& core) {
    psx::cpu::installNativeOverride(core, kClear, "vram_rect::clear", clearOverride);
    psx::cpu::installNativeOverride(core, kUpload, "vram_rect::upload", uploadOverride);
    psx::cpu::installNativeOverride(core, kAppend, "vram_rect::append", appendOverride);
}

// Zeroing each source word is what makes upload skip a slot; the rectangle halfwords are cleared
// with it.
void clear(Core& core) {
    ++g_counters.census.clears;
    core.mem_w32(kWritePointer, kQueue, ExecutableWriteSource::mapped_store);
    for (std::uint32_t i = 0; i < kEntryCapacity; ++i) {
        const std::uint32_t entry = kQueue + kEntryBytes * i;
        for (std::uint32_t h = 0; h < 4; ++h)
            core.mem_w16(entry + 2 * h, 0, ExecutableWriteSource::mapped_store);
        core.mem_w32(entry + 8, 0, ExecutableWriteSource::mapped_store);
    }
    // Guest code after the call sees registers, not a host return value, so the end values are set
    // by hand. v1 is the address that the source word of an entry at kQueueEnd would have.
    core.regs.r[kAt] = 0x8014;
    core.regs.r[kV0] = 0;
    core.regs.r[kV1] = kQueueEnd + 8;
    core.regs.r[kA0] = kQueueEnd;
    core.regs.r[kA1] = kEntryCapacity;
}

void upload(Core& core) {
    ++g_counters.census.uploads;
    const std::uint32_t ra = core.regs.r[kRa];
    // Every slot is visited: the game's uploader does not stop at a terminator, so stale entries behind one
    // are sent again.
    for (std::uint32_t i = 0; i < kEntryCapacity; ++i) {
        const std::uint32_t entry = kQueue + kEntryBytes * i;
        const std::uint32_t source = core.mem_r32(entry + 8);
        // A zero source marks an unused slot or the terminator append leaves; it skips this slot
        // only.
        if (source == 0) continue;
        core.regs.r[kA0] = entry;
        core.regs.r[kA1] = source;
        callGuest(core, ra, kVramUpload, kVramUploadReturn);
        ++g_counters.census.entriesPublished;
    }
    // Only the pointer is rewound. The entries keep their source words, so they are sent again by
    // the next upload unless clear or append changes them first.
    core.mem_w32(kWritePointer, kQueue, ExecutableWriteSource::mapped_store);
    core.regs.r[kAt] = 0x8014;
    core.regs.r[kV0] = kQueue;
    core.regs.r[kV1] = kQueueEnd;
}

void append(Core& core, std::uint32_t object, const RectOrigin& origin) {
    ++g_counters.census.appendCalls;
    // Read before the decompressor runs, so that a refusal is reported under the field in which
    // the append began.
    const std::uint32_t field = core.mem_r32(kFieldCounter);
    const std::uint32_t ra = core.regs.r[kRa];
    const std::optional<Latched> latched = latchAndDecompress(core, object, ra);
    if (!latched) return;

    // Read after the decompressor has returned, so the entries start from the pointer as it stands
    // then.
    std::uint32_t p = core.mem_r32(kWritePointer);
    std::uint32_t n = latched->bands;
    std::uint32_t source = latched->buffer;
    std::uint32_t y = static_cast<std::uint32_t>(origin.y);
    // Ends up in v1: the bands left when the last rectangle was written or refused. It is 4 for a
    // graphic of 20 bands, 16 for one of 16, and 0 for one without bands.
    std::uint32_t lastBands = 0;
    bool refused = false;
    while (n > 0) {
        lastBands = n;
        // The pointer comes from guest memory, so both ends are tested before each entry is
        // written. A full queue has p equal to kQueueEnd, and entries already written for this
        // graphic stay queued.
        if (p < kQueue || p >= kQueueEnd) {
            refused = true;
            break;
        }
        const Piece piece = pieceFor(n);
        core.mem_w16(p + 0, static_cast<std::uint16_t>(origin.x), ExecutableWriteSource::mapped_store);
        core.mem_w16(p + 2, static_cast<std::uint16_t>(y), ExecutableWriteSource::mapped_store);
        core.mem_w16(p + 4, piece.width, ExecutableWriteSource::mapped_store);
        core.mem_w16(p + 6, piece.height, ExecutableWriteSource::mapped_store);
        core.mem_w32(p + 8, source, ExecutableWriteSource::mapped_store);
        ++g_counters.census.entriesEmitted;
        p += kEntryBytes;
        // Fewer than sixteen bands fit in one rectangle, so this was the last. An exact 16 goes on
        // instead, reaches n = 0 and ends the loop without an extra entry.
        if (n < kRunBands) break;
        source += kRunBytes;
        y += piece.height;
        n -= piece.height;
    }
    // Ends the list by clearing the source word of the next slot. After the last slot has been
    // filled there is no next one, and the write would land beyond the array, hence the test.
    if (p >= kQueue && p + kEntryBytes <= kQueueEnd) core.mem_w32(p + 8, 0, ExecutableWriteSource::mapped_store);
    core.mem_w32(kWritePointer, p, ExecutableWriteSource::mapped_store);
    core.regs.r[kAt] = 0x8014;
    core.regs.r[kV0] = 0;
    core.regs.r[kV1] = lastBands;
    core.regs.r[kA0] = p;
    core.regs.r[kA1] = p;
    core.regs.r[kA2] = 64;
    core.regs.r[kA3] = 16;
    // Reported last, once the write pointer and the registers have their final values.
    if (refused) refuse(field, ra, object, origin);
}

std::optional<Graphic> decompress(Core& core, std::uint32_t object, const RectOrigin& origin) {
    const std::uint32_t buffer = stagingBuffer(static_cast<std::int8_t>(core.mem_r8(object + kObjectSelector)));
    // The decompressor overwrites the staging buffer, so its contents are saved first and put back
    // once the pixels have been taken. This happens before it is known whether the graphic is
    // latched already, because latchAndDecompress makes that check and the guest call in one go.
    std::array<std::uint16_t, kStagingHalfwords> kept{};
    for (std::uint32_t i = 0; i < kStagingHalfwords; ++i)
        kept[i] = core.mem_r16(buffer + 2 * i);

    const std::optional<Latched> latched = latchAndDecompress(core, object, core.regs.r[kRa]);
    // An empty result means the graphic was latched already. A graphic with zero bands still
    // returns a value, only without entries.
    if (!latched) return std::nullopt;

    Graphic graphic;
    for (std::uint32_t i = 0; i < kStagingHalfwords; ++i) {
        graphic.pixels[i] = core.mem_r16(latched->buffer + 2 * i);
        core.mem_w16(latched->buffer + 2 * i, kept[i], ExecutableWriteSource::mapped_store);
    }
    std::uint32_t n = latched->bands;
    std::uint32_t y = static_cast<std::uint32_t>(origin.y);
    // Counts bytes from the start of the pixels, as append's source address does, while pixels
    // holds halfwords: byte offset 2 is pixels[1].
    std::uint32_t offset = 0;
    while (n > 0) {
        // This is the same split as in append, so the two loops must change together. Here no
        // capacity applies and every rectangle is kept.
        const Piece piece = pieceFor(n);
        graphic.entries.push_back({static_cast<std::uint16_t>(origin.x), static_cast<std::uint16_t>(y), piece.width,
                                   piece.height, offset});
        if (n < kRunBands) break;
        offset += kRunBytes;
        y += piece.height;
        n -= piece.height;
    }
    return graphic;
}

Census census() {
    return g_counters.census;
}

void reportCensus(const char* label) {
    const Counters& c = g_counters;
    const Census& s = c.census;
    // decompress adds to none of these counts, so a run that used only decompress is reported as
    // not having touched the queue.
    if (s.appendCalls == 0 && s.clears == 0 && s.uploads == 0) {
        tallow::info(kChannel,
                     "run-end ({}): the queue was never touched — 0 clear(s), 0 upload(s), 0 append call(s). This run "
                     "measured nothing about it",
                     label);
        return;
    }
    // Entries are counted when written; a refusal is one entry that wanted a place and found none.
    tallow::info(kChannel,
                 "run-end ({}): {} clear(s), {} upload(s) publishing {} entry/entries, {} append call(s) emitting {} "
                 "entry/entries; {} entry/entries REFUSED at kQueueEnd, last at field {}. Denominator: {} of {} "
                 "emitted entries fit inside the {} the array holds",
                 label, s.clears, s.uploads, s.entriesPublished, s.appendCalls, s.entriesEmitted, s.refusals,
                 s.refusals == 0 ? 0u : c.lastRefusalField, s.entriesEmitted, s.entriesEmitted + s.refusals,
                 kEntryCapacity);
    if (s.refusals == 0)
        tallow::info(kChannel, "run-end ({}): the queue never filled in this run, so the bound cost nothing", label);
}

} // namespace kr::vram_rect
