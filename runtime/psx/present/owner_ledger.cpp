// The owner ledger: per-word last writers of main RAM and the table of interned writers.
#include "psx/present/owner_ledger.h"

#include "psx/core/core.h"
#include "tallow/log.h"

#include <algorithm>

namespace psx::present {

namespace {

// Odd, so a multiplication modulo 2^64 maps different inputs to different products.
constexpr std::uint64_t kHashFactor = 0x9e3779b97f4a7c15ull;

// The multiplication between the fields makes their order count, and bits from 29 up are folded in
// because the low bits of a product depend only on low input bits. The mask needs kHashSlots to be
// a power of two. The image is left out, so writers that differ only in image start at the same
// slot and intern tells them apart.
std::uint32_t slotOf(const GuestWriter& w) {
    const std::uint64_t h =
        ((((std::uint64_t{w.blockPc} * kHashFactor) ^ w.function) * kHashFactor) ^ w.dispatched) * kHashFactor;
    const auto low = static_cast<std::uint32_t>(h);
    const auto high = static_cast<std::uint32_t>(h >> 29);
    return (low ^ static_cast<std::uint32_t>(w.kind) ^ high) & (OwnerLedger::kHashSlots - 1);
}

} // namespace

const char* writerKindName(WriterKind kind) {
    switch (kind) {
    case WriterKind::guest:
        return "guest";
    case WriterKind::blockDma:
        return "block-dma";
    case WriterKind::gp0Port:
        return "mmio-gp0";
    case WriterKind::imageLoad:
        return "load-image";
    }
    return "?";
}

// make_unique zeroes the arrays, and 0 means "never written" in owners_, "empty" in slots_ and
// "nothing cached" in memo_. Reserving the full cap keeps writers_ from moving, so pointers handed
// out by writer() stay valid.
OwnerLedger::OwnerLedger(Core& core)
    : core_(core), owners_(std::make_unique<std::uint32_t[]>(kRamWords)),
      slots_(std::make_unique<std::uint32_t[]>(kHashSlots)), memo_(std::make_unique<Cached[]>(kMemoEntries)) {
    writers_.reserve(kMaxWriters);
}

namespace {

// Fills in the lookup key only; intern adds image and revision. dispatched is 0 when no call is
// open or the depth exceeds what the attribution can hold.
GuestWriter runningWriter(const Core& core, WriterKind kind) {
    const psx::cpu::GuestCallAttribution& calls = core.guestCallAttribution;
    const std::uint32_t depth = calls.depth();
    GuestWriter candidate;
    candidate.kind = kind;
    candidate.blockPc = core.guestWriterLatch.currentBlock();
    candidate.function = core.guestWriterLatch.currentFunction();
    candidate.dispatched = depth >= 1 && depth <= psx::cpu::GuestCallAttribution::kCapacity ? calls.top() : 0;
    return candidate;
}

} // namespace

std::uint32_t OwnerLedger::knownPort(WriterKind kind) const {
    const GuestWriter candidate = runningWriter(core_, kind);
    // Reading the memo alone is enough, since port leaves each writer it puts in cache_ in the
    // memo too. Block 0x80012340 in function 0x80012300 gives 0x200048D0 ^ 0x08001230, masked to
    // slot 0xAE0.
    const Cached& memo = memo_[memoSlot(candidate.blockPc, candidate.function)];
    if (memo.id != 0 && memo.revision == core_.imageCatalog().revision() && memo.kind == kind &&
        memo.blockPc == candidate.blockPc && memo.function == candidate.function &&
        memo.dispatched == candidate.dispatched)
        return memo.id;
    return 0;
}

std::uint32_t OwnerLedger::port(WriterKind kind) {
    const GuestWriter candidate = runningWriter(core_, kind);
    const std::uint64_t revision = core_.imageCatalog().revision();
    if (cache_.id != 0 && cache_.revision == revision && cache_.kind == kind &&
        cache_.blockPc == candidate.blockPc && cache_.function == candidate.function &&
        cache_.dispatched == candidate.dispatched)
        return cache_.id;
    // A writer's stores come one block at a time: the memo by block answers without the hash table when the
    // one-entry cache holds another block's writer.
    Cached& memo = memo_[memoSlot(candidate.blockPc, candidate.function)];
    // The revision must match because a catalog change can put another image at the same
    // addresses. Writers that share a slot overwrite each other, which costs only a trip to the
    // hash table.
    if (memo.id != 0 && memo.revision == revision && memo.kind == kind && memo.blockPc == candidate.blockPc &&
        memo.function == candidate.function && memo.dispatched == candidate.dispatched) {
        cache_ = memo;
        return cache_.id;
    }
    cache_ = {kind, candidate.blockPc, candidate.function, candidate.dispatched, revision, 0};
    cache_.id = intern(candidate);
    memo = cache_;
    return cache_.id;
}

std::uint32_t OwnerLedger::intern(const GuestWriter& writer) {
    const psx::cpu::ImageCatalog& catalog = core_.imageCatalog();
    const std::uint64_t revision = catalog.revision();
    bool resolved = false;
    psx::cpu::ImageIdentity image;
    // Resolves at most once per call, and not at all when a held writer is already confirmed at
    // this revision.
    const auto resolveImage = [&] {
        if (resolved) return;
        resolved = true;
        image = catalog.resolve(writer.blockPc).value_or(psx::cpu::ImageIdentity{});
    };
    std::uint32_t slot = slotOf(writer);
    // Linear probing. It ends because at most 65536 of the 131072 slots are ever filled, and none
    // is emptied again.
    for (;; slot = (slot + 1) & (kHashSlots - 1)) {
        const std::uint32_t id = slots_[slot];
        if (id == 0) break;
        GuestWriter& held = writers_[id - 1];
        if (held.kind != writer.kind || held.blockPc != writer.blockPc || held.function != writer.function ||
            held.dispatched != writer.dispatched)
            continue;
        if (held.revision == revision) return id;
        resolveImage();
        // The catalog changed but the image did not: the id stays, and the new revision spares
        // later lookups the resolve.
        if (held.image == image) {
            held.revision = revision;
            return id;
        }
        // The same addresses in another code image are another writer.
    }
    if (writers_.size() >= kMaxWriters) {
        if (!fullWarned_) {
            fullWarned_ = true;
            tallow::warn("owners", "{} writers interned; later writers are reported as the first", kMaxWriters);
        }
        return 1;
    }
    resolveImage();
    GuestWriter added = writer;
    added.image = image;
    added.revision = revision;
    writers_.push_back(added);
    // An id is the index plus one, taken after the push, which keeps 0 free for "none". The slot
    // is the empty one where the probe stopped.
    const auto id = static_cast<std::uint32_t>(writers_.size());
    slots_[slot] = id;
    return id;
}

// slots_ and writers_ are kept, so ids held elsewhere still resolve. With cache_ and memo_ both
// emptied, knownPort answers 0 until port has run again.
void OwnerLedger::clear() {
    std::fill_n(owners_.get(), kRamWords, 0u);
    cache_ = Cached{};
    std::fill_n(memo_.get(), kMemoEntries, Cached{});
    core_.guestWriterLatch.reset();
}

} // namespace psx::present
