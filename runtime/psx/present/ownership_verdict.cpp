/*
 * Reduces two frame records to groups of draw primitives and matches the groups by key to tell
 * whether the drawing changed. Collecting walks a record's entries, files each primitive under its
 * writer and ordering table, and folds the primitive's content hash into that group. Judging then
 * turns new, changed and vanished groups into findings. The newer record's groups are kept with
 * its sequence number, so a run of calls over successive records need not collect the shared
 * record again.
 */
#include "psx/present/ownership_verdict.h"

#include "psx/present/frame_record.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

namespace psx::present {

namespace {

// A signed value widened with its sign, as the bits of a 64-bit word.
std::uint64_t wide(std::int64_t value) { return static_cast<std::uint64_t>(value); }

} // namespace

const char* ownerReasonName(OwnerReason reason) {
    switch (reason) {
    case OwnerReason::Moving: return "Moving";
    case OwnerReason::Port: return "Port";
    case OwnerReason::ReplayRefused: return "ReplayRefused";
    case OwnerReason::IntervalHeld: return "IntervalHeld";
    }
    return "?";
}

const char* heldCauseName(HeldCause cause) {
    switch (cause) {
    case HeldCause::none: return "";
    case HeldCause::cut: return "cut";
    case HeldCause::staleShown: return "stale-shown";
    case HeldCause::noPrevious: return "no-previous";
    case HeldCause::chainBreak: return "chain-break";
    case HeldCause::notReplayed: return "not-replayed";
    }
    return "?";
}

std::uint64_t OwnershipVerdict::primitiveHash(const FrameRecord& record, const DrawPrimitive& p) {
    const RecordDrawState& s = p.drawState;
    const std::int64_t ox = s.offsetX, oy = s.offsetY;
    std::uint64_t h = 0;
    h = combine(h, p.command);
    h = combine(h, wide(p.kind) + (wide(p.vertexCount) << 8));
    h = combine(h, wide(p.width) | (wide(p.height) << 16) | (std::uint64_t{p.flipX} << 32) |
                       (std::uint64_t{p.flipY} << 33));
    // A primitive that never passed a record's validation may name more vertices than the four it holds:
    // reading past them would leave the primitive.
    const std::size_t vertices = std::clamp<std::int32_t>(p.vertexCount, 0, std::int32_t(p.vertices.size()));
    for (std::size_t i = 0; i < vertices; ++i) {
        const RecordVertex& v = p.vertices[i];
        // Subtracting the offset before packing keeps the hash independent of the buffer drawn to:
        // x 110 at offset 100 and x 330 at offset 320 both put 10 in the upper half. The 32-bit
        // cast stops a negative y from spreading its sign into x.
        h = combine(h, (wide(v.x - ox) << 32) + static_cast<std::uint32_t>(v.y - oy));
        const std::uint32_t rgbu = std::uint32_t{v.r} | std::uint32_t{v.g} << 8 | std::uint32_t{v.b} << 16 |
                                   std::uint32_t{v.u} << 24;
        h = combine(h, rgbu | (std::uint64_t{v.v} << 32));
        h = combine(h, (std::uint64_t{std::bit_cast<std::uint32_t>(v.subX)} << 32) |
                           std::bit_cast<std::uint32_t>(v.subY));
    }
    // The y terms keep their sign bits, so the fields are added rather than ored: a y of -1
    // borrows one from the field above it, and equal areas still give equal sums.
    h = combine(h, (wide(s.areaX0 - ox) & 0xFFFF) + (wide(s.areaY0 - oy) << 16) +
                       ((wide(s.areaX1 - ox) & 0xFFFF) << 32) + (wide(s.areaY1 - oy) << 48));
    h = combine(h, (wide(s.pageX) & 0xFFFF) | (wide(s.pageY) << 16) | ((wide(s.mode) & 0xF) << 32) |
                       ((wide(s.blend) & 0xF) << 36));
    h = combine(h, p.clut);
    // The row's colours count too, so a palette rewritten in place changes the hash although the
    // CLUT attribute stays the same.
    for (const std::uint16_t halfword : record.clut(p))
        h = combine(h, halfword);
    return h;
}

void OwnershipVerdict::collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups) {
    groups.clear();
    // An index rather than a pointer, since adding a group can move the vector's storage. While
    // the list is empty the bounds test sends the first primitive to the search.
    std::size_t at = 0;
    for (const RecordEntry& entry : record.entries) {
        const auto* p = std::get_if<DrawPrimitive>(&entry);
        if (p == nullptr) continue;
        Group key;
        // A primitive whose writer the ledger does not know keeps the default key, so such
        // primitives share one group per table.
        if (const GuestWriter* w = ledger.writer(p->writer)) {
            key.kind = w->kind;
            key.function = w->function != 0 ? w->function : w->blockPc;
            key.dispatched = w->dispatched;
        }
        key.table = p->slot ? static_cast<std::int16_t>(p->slot->table) : std::int16_t{-1};
        // Consecutive primitives mostly share a writer: the group of the previous one is tried first.
        if (at >= groups.size() || !groups[at].sameKey(key)) {
            const auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.sameKey(key); });
            if (found == groups.end()) {
                // These three describe the group's first primitive for the findings; they are not
                // part of the key.
                key.writer = p->writer;
                key.sample = p->wordAddress;
                key.command = p->command;
                groups.push_back(key);
                at = groups.size() - 1;
            } else {
                at = static_cast<std::size_t>(found - groups.begin());
            }
        }
        Group& g = groups[at];
        // The combination depends on order: swapping two different primitives of one group changes
        // its hash, while a different interleaving of separate groups does not.
        g.hash = combine(g.hash, primitiveHash(record, *p));
        ++g.count;
        if (p->slot) {
            g.bucketMin = std::min(g.bucketMin, p->slot->bucket);
            g.bucketMax = std::max(g.bucketMax, p->slot->bucket);
        }
    }
}

bool OwnershipVerdict::judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger) {
    // After judging 7 to 8, a call for 8 to 9 swaps the groups of 8 into place instead of
    // collecting them. This relies on a sequence number standing for unchanged record content, and
    // the swap must come before the current groups are overwritten.
    if (currentSequence_ && *currentSequence_ == previous.sequence)
        std::swap(previous_, current_);
    else
        collect(previous, ledger, previous_);
    collect(current, ledger, current_);
    currentSequence_ = current.sequence;

    findings_.clear();
    const auto finding = [&](const Group& g, std::uint32_t count) {
        OwnerFinding f;
        f.reason = g.kind == WriterKind::guest ? OwnerReason::Moving : OwnerReason::Port;
        f.cause = HeldCause::none;
        f.writer = g.writer;
        f.entry = 0;
        f.table = static_cast<std::uint16_t>(g.table);
        // A group without ordering-table slots still has its starting minimum, which is reported
        // as 0; its table of -1 becomes 0xFFFF.
        f.bucketMin = g.bucketMin == 0xFFFFFFFFu ? 0 : g.bucketMin;
        f.bucketMax = g.bucketMax;
        f.count = count;
        f.sample = g.sample;
        f.command = g.command;
        findings_.push_back(f);
    };
    for (const Group& g : current_) {
        const auto before = std::find_if(previous_.begin(), previous_.end(), [&](const Group& p) { return p.sameKey(g); });
        if (before == previous_.end() || before->count != g.count || before->hash != g.hash) finding(g, g.count);
    }
    // Vanished groups follow the others with a count of 0. If A stays equal, B disappears and C
    // appears with one primitive, the findings are C with 1, then B with 0.
    for (const Group& p : previous_) {
        const bool kept = std::any_of(current_.begin(), current_.end(), [&](const Group& g) { return g.sameKey(p); });
        if (!kept) finding(p, 0);
    }
    const bool still = findings_.empty();
    tallow::debug("verdict", "record={}->{}: {} group(s), {} finding(s), still={}", previous.sequence,
                  current.sequence, current_.size(), findings_.size(), still);
    return still;
}

} // namespace psx::present
