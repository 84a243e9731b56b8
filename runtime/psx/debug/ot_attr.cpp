// Ordering-table attribution: the store and GTE hooks and the tables they fill.
#include "psx/debug/ot_attr.h"

#include "psx/core/core.h"
#include "psx/game/game_runtime.h"
#include "tallow/log.h"

#include <algorithm>

namespace psx::debug {

namespace {

constexpr std::string_view kOtAttrChannel = "otattr";
constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr std::uint32_t kKseg0 = 0x80000000;

} // namespace

OtAttr::OtAttr() = default;

OtAttr::StoreOrigin OtAttr::originOf(const Core& core) {
    const psx::cpu::GuestCallAttribution& stack = core.guestCallAttribution;
    const std::uint32_t depth = stack.depth();
    // A stack deeper than its capacity lost entries, so nothing on it can be trusted as innermost.
    if (depth == 0 || depth > psx::cpu::GuestCallAttribution::kCapacity) return {};
    return {stack.at(depth - 1), depth >= 2 ? stack.at(depth - 2) : 0};
}

void OtAttr::resetIfNewFrame(std::uint32_t newFrame) {
    if (newFrame == frame) return;
    frame = newFrame;
    spanCount = 0;
    spanOverflow = 0;
    spansSorted = true;
}

std::uint32_t OtAttr::stampFrame() {
    if (frame != kNoFrame) return frame;
    ++preFrameStamps;
    return 0;
}

void OtAttr::reportFrameContract(std::string_view name) const {
    if (name.empty()) name = "run";
    if (frame != kNoFrame) {
        tallow::info(kOtAttrChannel, "{}: frame-loop contract SATISFIED — beginLogicFrame reached frame {} after {} "
                               "pre-frame stamp(s)",
                     name, frame, preFrameStamps);
    } else if (preFrameStamps > 0) {
        tallow::warn(kOtAttrChannel,
                     "{}: frame-loop contract FAILED — {} table stamp(s) occurred but nothing called "
                     "OtAttr::beginLogicFrame. The span / watch / per-fn tables were stamped frame 0 and never "
                     "reset; their contents span the whole run, not one frame.",
                     name, preFrameStamps);
    } else {
        tallow::info(kOtAttrChannel,
                     "{}: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames; there is no "
                     "per-frame data to certify",
                     name);
    }
}

void OtAttr::refreshPool(Core* core) {
    poolStale = false;
    // A declared pool is kept even while it has no window yet: its cursor words say when to read it again.
    const std::optional<psx::gpu::PacketPoolExtent> declared = core->runtime.packetPool(*core);
    if (declared) {
        pool = *declared;
        return;
    }
    pool = {};
    if (!warnedNoPool) {
        warnedNoPool = true;
        tallow::warn(kOtAttrChannel,
                     "the title declares no packet pool, so packet attribution and GuestPacketFilter see nothing");
    }
}

void OtAttr::recordFnStat(std::uint32_t f, std::uint32_t fn, std::uint32_t address) {
    if (f != fnStatFrame) {
        fnStatFrame = f;
        fnStatCount = 0;
        fnStatOverflow = 0;
    }
    const std::uint32_t page = address & 0x1FFFF000;
    for (std::int32_t i = 0; i < fnStatCount; ++i) {
        FnStat& stat = fnStats[static_cast<std::size_t>(i)];
        if (stat.fn != fn) continue;
        ++stat.stores;
        const auto listed = stat.pages.begin() + stat.pageCount;
        if (std::find(stat.pages.begin(), listed, page) != listed) return;
        if (stat.pageCount < kMaxPages)
            stat.pages[static_cast<std::size_t>(stat.pageCount++)] = page;
        else
            stat.morePages = true;
        return;
    }
    if (fnStatCount >= kMaxFnStats) {
        ++fnStatOverflow;
        return;
    }
    FnStat& stat = fnStats[static_cast<std::size_t>(fnStatCount++)];
    stat = FnStat{};
    stat.fn = fn;
    stat.stores = 1;
    stat.pages[0] = page;
    stat.pageCount = 1;
}

const OtAttr::WatchSlot* OtAttr::slotHolding(std::uint64_t physicalWord) const {
    for (std::int32_t i = 0; i < slotCount; ++i) {
        const WatchSlot& slot = watchSlots[static_cast<std::size_t>(i)];
        if (slot.active && physicalWord >= slot.begin && physicalWord < slot.end) return &slot;
    }
    return nullptr;
}

void OtAttr::trackWatch(std::uint32_t f, StoreOrigin origin, GuestSpan span) {
    // A span of no bytes covers no word. Its last byte would be the one before its address: the word
    // below an unaligned address, which the store never wrote, or from physical 0 the whole space.
    if (span.length == 0) return;
    const std::uint64_t first = span.address & 0x1FFFFFFC;
    // In 64 bits: the words of a span running past the top of the physical space stay above it rather
    // than wrapping onto the slots of low addresses.
    const std::uint64_t last = (std::uint64_t{span.address & kPhysicalMask} + span.length - 1) & ~std::uint64_t{3};
    for (std::uint64_t w = first; w <= last; w += 4) {
        const WatchSlot* slot = slotHolding(w);
        if (slot == nullptr) continue;
        const std::uint64_t index = static_cast<std::uint64_t>(slot->firstRecord) + (w - slot->begin) / 4;
        words[static_cast<std::size_t>(index)] = {origin.fn, origin.caller, f};
    }
}

void OtAttr::trackStoreSlow(Core* core, GuestSpan span) {
    const std::uint32_t f = stampFrame();
    const StoreOrigin origin = originOf(*core);
    if (core->otAttrChannel.enabled()) recordFnStat(f, origin.fn, span.address);
    if (slotCount != 0) trackWatch(f, origin, span);

    if (poolStale) refreshPool(core);
    const std::uint32_t k = (span.address & kPhysicalMask) | kKseg0;
    const GuestSpan kseg0{k, span.length};
    if (pool.readFrom(kseg0)) {
        poolStale = true;
        return;
    }
    if (!pool.overlaps(kseg0)) return;
    // A span's end is a 32-bit address: past the top of the address space it stays at the top, where a
    // wrapped end would lie below its begin and the span would hold none of the bytes stored.
    const std::uint64_t end = std::uint64_t{k} + span.length;
    if (spanCount > 0) {
        Span& lastSpan = spans[static_cast<std::size_t>(spanCount - 1)];
        if (lastSpan.fn == origin.fn && lastSpan.caller == origin.caller && lastSpan.begin <= k &&
            k <= lastSpan.end) {
            lastSpan.end = static_cast<std::uint32_t>(
                std::max<std::uint64_t>(lastSpan.end, std::min<std::uint64_t>(end, 0xFFFFFFFF)));
            return;
        }
    }
    if (spanCount >= kMaxSpans) {
        ++spanOverflow;
        return;
    }
    if (spanCount > 0 && k < spans[static_cast<std::size_t>(spanCount - 1)].begin) spansSorted = false;
    spans[static_cast<std::size_t>(spanCount++)] =
        Span{k, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFF)), origin.fn, origin.caller,
             core->regs.pc};
}

void OtAttr::trackGte(Core* core) {
    if (!core->otAttrChannel.enabled()) return;
    const std::uint32_t f = stampFrame();
    if (f != gteFrame) {
        gteFrame = f;
        gteCount = 0;
        gteOverflow = 0;
    }
    const std::uint32_t fn = originOf(*core).fn;
    for (std::int32_t i = 0; i < gteCount; ++i) {
        GteCount& entry = gteCounts[static_cast<std::size_t>(i)];
        if (entry.fn == fn) {
            ++entry.count;
            return;
        }
    }
    if (gteCount >= kMaxGteFns) {
        ++gteOverflow;
        return;
    }
    gteCounts[static_cast<std::size_t>(gteCount++)] = {fn, 1};
}

std::int32_t OtAttr::watchRegister(GuestSpan span) {
    // Word records counted in 64 bits: a length near 2^32 must not wrap into a small count.
    const std::uint64_t records = (std::uint64_t{span.length} + 3) / 4;
    if (slotCount >= kMaxSlots ||
        static_cast<std::uint64_t>(wordsUsed) + records > static_cast<std::uint64_t>(kMaxWords)) {
        ++overflow;
        return -1;
    }
    WatchSlot& slot = watchSlots[static_cast<std::size_t>(slotCount)];
    slot.begin = span.address & kPhysicalMask;
    slot.end = slot.begin + span.length; // at most 0x1FFFFFFF + 65536: no wrap
    slot.firstRecord = wordsUsed;
    slot.active = true;
    wordsUsed += static_cast<std::int32_t>(records);
    return slotCount++;
}

bool OtAttr::watchLookup(std::uint32_t address, WordRec* out, std::uint32_t* word) const {
    const std::uint32_t p = address & 0x1FFFFFFC;
    const WatchSlot* slot = slotHolding(p);
    if (slot == nullptr) return false;
    if (out != nullptr) *out = words[static_cast<std::size_t>(slot->firstRecord) + (p - slot->begin) / 4];
    if (word != nullptr) *word = p;
    return true;
}

bool OtAttr::lookupStore(std::uint32_t address, Span* out) const {
    const auto holds = [address](const Span& s) { return s.begin <= address && address < s.end; };
    if (spanCount > 8 && spansSorted) {
        const auto begin = spans.begin();
        const auto end = spans.begin() + spanCount;
        // The last span beginning at or below the address; among equal beginnings that is the newest.
        const auto it =
            std::upper_bound(begin, end, address, [](std::uint32_t a, const Span& s) { return a < s.begin; });
        if (it != begin && holds(*(it - 1))) {
            if (out != nullptr) *out = *(it - 1);
            return true;
        }
        return false;
    }
    for (std::int32_t i = spanCount - 1; i >= 0; --i) {
        const Span& s = spans[static_cast<std::size_t>(i)];
        if (holds(s)) {
            if (out != nullptr) *out = s;
            return true;
        }
    }
    return false;
}

const OtAttr::FnStat* OtAttr::fnStatFind(std::uint32_t fn) const {
    for (std::int32_t i = 0; i < fnStatCount; ++i)
        if (fnStats[static_cast<std::size_t>(i)].fn == fn) return &fnStats[static_cast<std::size_t>(i)];
    return nullptr;
}

} // namespace psx::debug
