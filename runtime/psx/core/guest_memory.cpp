// Host access to guest memory: the address map, the typed loads and stores with their bookkeeping, block
// copies and strings, and the write-rollback journal.
#include "psx/core/guest_memory.h"

#include "cpu/side_effect_journal.h"
#include "psx/core/core.h"
#include "psx/debug/ot_attr.h"
#include "psx/debug/store_watch.h"
#include "psx/platform/io_peripherals.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

using psx::cpu::ExecutableWriteSource;

// --- Address map ------------------------------------------------------------------------------------

std::uint8_t* Core::host_ptr(GuestSpan span) {
    // The const overload does the lookup; casting its result back is valid because this object is
    // not const here.
    return const_cast<std::uint8_t*>(static_cast<const Core*>(this)->host_ptr(span));
}

const std::uint8_t* Core::host_ptr(GuestSpan span) const {
    // Widened to 64 bits so that offset plus length cannot wrap for a huge span and pass the
    // bounds test.
    const std::uint64_t length = span.length;
    if (isMainRamAddress(span.address)) {
        const std::uint32_t offset = mainRamOffset(span.address);
        // Only the start is folded, so the span must end inside the same copy of RAM: offset
        // 0x1FFFFC takes 4 bytes, but 8 bytes give null.
        return offset + length <= kRamSize ? ram + offset : nullptr;
    }
    const std::uint32_t physical = physicalAddress(span.address);
    if (physical >= kScratchBase && std::uint64_t{physical} + length <= kScratchBase + kScratchSize)
        return scratch + (physical - kScratchBase);
    return nullptr;
}

std::optional<GuestAddressRange> Core::mappedMainRamRange(std::uint32_t address, std::uint32_t length) const {
    // An empty span is refused here, although host_ptr can return an address for one.
    if (length == 0 || !isMainRamAddress(address)) return std::nullopt;
    const std::uint32_t offset = mainRamOffset(address);
    if (std::uint64_t{offset} + length > kRamSize) return std::nullopt;
    return GuestAddressRange{offset, offset + length};
}

// --- Loads ------------------------------------------------------------------------------------------

template <typename T>
T Core::readGuestMemory(std::uint32_t address) {
    if (const std::uint8_t* p = host_ptr({address, sizeof(T)})) {
        T value;
        // Copying through memcpy allows any alignment, which host_ptr does not check.
        std::memcpy(&value, p, sizeof(T)); // the host is little-endian, like the guest
        return value;
    }
    return static_cast<T>(deviceRead(address, sizeof(T)));
}

std::uint8_t Core::mem_r8(std::uint32_t address) {
    return readGuestMemory<std::uint8_t>(address);
}
std::uint16_t Core::mem_r16(std::uint32_t address) {
    return readGuestMemory<std::uint16_t>(address);
}
std::uint32_t Core::mem_r32(std::uint32_t address) {
    return readGuestMemory<std::uint32_t>(address);
}

// Reads a device register, under the journal's control when one is installed. A replayed value is
// looked for before io_read, so a replayed read leaves the device untouched; a read with no replay
// goes to the device and is recorded.
std::uint32_t Core::deviceRead(std::uint32_t address, std::uint32_t width) {
    psx::cpu::SideEffectJournal* journal = sideEffectJournal;
    if (journal == nullptr) return io_read(address, width);
    // The guest redraw's discarded journal still sees the live guest clock, so that its polling loops end.
    if (journal->mode() == psx::cpu::SideEffectJournal::Mode::discarded &&
        psx::platform::readsGuestClock(address))
        return io_read(address, width);
    if (const std::optional<std::uint32_t> replayed = journal->replayDeviceRead(address, width))
        return *replayed;
    const std::uint32_t value = io_read(address, width);
    journal->recordDeviceRead(address, width, value);
    return value;
}

void Core::deviceWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
    // The journal is asked first; when it does not admit the write, the device never sees it.
    if (sideEffectJournal != nullptr && !sideEffectJournal->admitDeviceWrite(address, width, value)) return;
    io_write(address, value, width);
}

// --- Stores -----------------------------------------------------------------------------------------

bool Core::bookStore(std::uint8_t* host, GuestSpan span) {
    // A store overwrites the words it covers, and with them their vertex places.
    if (vertexPlaces.tablesExist()) {
        // Tells a store within one aligned word from one that crosses a word boundary. A halfword
        // at an address ending in binary 10 gives 2 + 2 = 4 and touches one slot; at 11 it gives 3
        // + 2 = 5 and needs the span form, as do blocks longer than a word.
        if ((span.address & 3) + std::uint64_t{span.length} > 4) {
            vertexPlaces.forgetSpan(span.address, span.length);
        } else {
            const std::uint32_t slot = psx::cpu::VertexPlaces::slotOf(span.address);
            if (slot != psx::cpu::VertexPlaces::kNoSlot && vertexPlaces.placed(slot))
                vertexPlaces.unplace(slot);
        }
    }
    // The journal copies the bytes still in memory, so callers must book a store before they write
    // it. A false answer also skips the attribution and the owner ledger below, since the store
    // will not last. Device stores have a null host pointer and nothing to save.
    if (host != nullptr && writeRollback.armed() && !writeRollback.note(host, span.length)) return false;
    // Attribution stays off the common path: two tests of data already at hand, no call.
    if (otAttr_->slotCount != 0 || otAttrChannel.enabled()) otAttr_->trackStoreSlow(this, span);
    ownerLedger.noteStore(span);
    return true;
}

// The common path of the scalar stores. The watch is offered the store first, then it is booked,
// then memory changes, and only then is translated code invalidated. Without host storage the
// value goes to the device instead, subject to the journal.
template <typename T, bool Notify>
void Core::writeGuestMemory(std::uint32_t address, T value, ExecutableWriteSource source,
                            std::uint32_t deviceValue) {
    if (storeWatch_->armed()) storeWatch_->observe(*this, {address, value, std::uint32_t{sizeof(T)}});
    std::uint8_t* p = host_ptr({address, sizeof(T)});
    const bool booked = bookStore(p, {address, sizeof(T)});
    if (p != nullptr) {
        std::memcpy(p, &value, sizeof(T));
        if (Notify && booked)
            psx::cpu::notifyExecutableWrite(*this, {address, address + std::uint32_t{sizeof(T)}}, source);
        return;
    }
    if (sideEffectJournal == nullptr || sideEffectJournal->admitDeviceWrite(address, sizeof(T), deviceValue))
        io_write(address, deviceValue, sizeof(T));
}

void Core::mem_w8(std::uint32_t address, std::uint8_t value, ExecutableWriteSource source) {
    writeGuestMemory<std::uint8_t, true>(address, value, source, value);
}
void Core::mem_w16(std::uint32_t address, std::uint16_t value, ExecutableWriteSource source) {
    writeGuestMemory<std::uint16_t, true>(address, value, source, value);
}
void Core::mem_w32(std::uint32_t address, std::uint32_t value, ExecutableWriteSource source) {
    writeGuestMemory<std::uint32_t, true>(address, value, source, value);
}
// With 0x12345678 in the register, RAM receives the byte 0x78, while a device receives 0x12345678
// with a width of 1.
void Core::cpu_w8(std::uint32_t address, std::uint32_t registerValue) {
    writeGuestMemory<std::uint8_t, true>(address, static_cast<std::uint8_t>(registerValue),
                                         ExecutableWriteSource::cpu, registerValue);
}
void Core::cpu_w16(std::uint32_t address, std::uint32_t registerValue) {
    writeGuestMemory<std::uint16_t, true>(address, static_cast<std::uint16_t>(registerValue),
                                          ExecutableWriteSource::cpu, registerValue);
}
// With Notify false the source argument has no effect; the caller has to invalidate the written
// range itself.
void Core::mem_w8_unnotified(std::uint32_t address, std::uint8_t value) {
    writeGuestMemory<std::uint8_t, false>(address, value, ExecutableWriteSource::mapped_store, value);
}
void Core::mem_w16_unnotified(std::uint32_t address, std::uint16_t value) {
    writeGuestMemory<std::uint16_t, false>(address, value, ExecutableWriteSource::mapped_store, value);
}
void Core::mem_w32_unnotified(std::uint32_t address, std::uint32_t value) {
    writeGuestMemory<std::uint32_t, false>(address, value, ExecutableWriteSource::mapped_store, value);
}

namespace {

// Invalidates [address, address + length) where the sum may pass the top of the 32-bit address space: the
// part past it continues at address 0. (The byte at 0xFFFFFFFF is physical 0x1FFFFFFF, never RAM; the word
// rounding of the invalidation covers it anyway unless the write begins there.)
void notifyWrapping(Core& core, std::uint32_t address, std::uint64_t length, ExecutableWriteSource source) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 32;
    // The sum is made in 64 bits. Address 0xFFFFFFF0 with length 0x20 ends at 0x100000010, giving
    // the ranges 0xFFFFFFF0 to 0xFFFFFFFF and 0 to 0x10. An end of exactly 2^32 does not fit the
    // 32-bit range end, so it is clipped and no second range follows.
    const std::uint64_t end = address + length;
    if (end < kTop) {
        psx::cpu::notifyExecutableWrite(core, {address, static_cast<std::uint32_t>(end)}, source);
        return;
    }
    psx::cpu::notifyExecutableWrite(core, {address, 0xFFFFFFFFu}, source);
    if (end > kTop)
        psx::cpu::notifyExecutableWrite(core, {0, static_cast<std::uint32_t>(end - kTop)}, source);
}

} // namespace

void Core::mem_write(std::uint32_t address, std::span<const std::uint8_t> bytes,
                     ExecutableWriteSource source) {
    if (bytes.empty()) return;
    // Guest spans are 32-bit; a larger host span is written in pieces.
    constexpr std::size_t kPiece = 0x80000000u;
    // A span of exactly kPiece bytes is not split, because its length still fits 32 bits. The
    // address may wrap to 0 between pieces.
    while (bytes.size() > kPiece) {
        mem_write(address, bytes.first(kPiece), source);
        address += static_cast<std::uint32_t>(kPiece);
        bytes = bytes.subspan(kPiece);
    }
    const auto n = static_cast<std::uint32_t>(bytes.size());
    if (std::uint8_t* p = host_ptr({address, n})) {
        // The watch sees a block as the byte stores it stands for, so a sector landing or a block copy
        // into the watched range is reported like the guest's own stores.
        if (storeWatch_->armed())
            for (std::uint32_t i = 0; i < n; ++i)
                storeWatch_->observe(*this, {address + i, bytes[i], 1});
        // The whole block is booked as one store, so a rollback run keeps it only if all its bytes
        // lie in a kept range.
        const bool booked = bookStore(p, {address, n});
        std::memcpy(p, bytes.data(), n);
        if (booked) notifyWrapping(*this, address, n, source);
        return;
    }
    // Reached when the block does not lie wholly in RAM or wholly in the scratchpad. Each byte
    // finds its own target and is watched and booked by its own store, then the code over the full
    // range is invalidated once.
    for (std::uint32_t i = 0; i < n; ++i)
        mem_w8_unnotified(address + i, bytes[i]);
    notifyWrapping(*this, address, n, source);
}

void Core::readBytes(std::uint32_t address, std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // A guest span holds a 32-bit length, so a larger buffer goes straight to the byte loop
    // instead of being truncated.
    if (out.size() <= std::numeric_limits<std::uint32_t>::max()) {
        if (const std::uint8_t* p = host_ptr({address, static_cast<std::uint32_t>(out.size())})) {
            std::memcpy(out.data(), p, out.size());
            return;
        }
    }
    // A span that fails as a whole may still have mapped bytes, for example when it runs past the
    // end of RAM. Those come from memory, and the rest are read from devices one byte at a time.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        const std::uint8_t* p = host_ptr({at, 1});
        out[i] = p != nullptr ? *p : static_cast<std::uint8_t>(deviceRead(at, 1));
    }
}

void Core::readCString(std::uint32_t address, char* buffer, std::size_t size) {
    if (size == 0 || buffer == nullptr) return; // no room even for the terminator: nothing is written
    std::size_t copied = 0;
    // One place stays reserved for the terminator: a size of 4 takes at most 3 characters, and a
    // longer string is cut without notice. The string's length is unknown beforehand, so each byte
    // is mapped separately and nothing past the NUL is read.
    while (copied + 1 < size) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(copied);
        const std::uint8_t* p = host_ptr({at, 1});
        const std::uint8_t byte = p != nullptr ? *p : static_cast<std::uint8_t>(deviceRead(at, 1));
        if (byte == 0) break;
        buffer[copied++] = static_cast<char>(byte);
    }
    buffer[copied] = '\0';
}

// Call this before the stores it is meant to keep: note judges a store by the ranges kept so far,
// and one it turns down is not booked.
void Core::keepStores(GuestSpan span) {
    std::uint8_t* p = host_ptr(span);
    if (p == nullptr) {
        tallow::error("redraw", "kept span 0x{:08X}+0x{:X} is not guest storage", span.address, span.length);
        std::abort();
    }
    // Keeping a range marks the newest run, so there has to be one on the stack.
    if (!writeRollback.armed()) {
        tallow::error("redraw", "kept span 0x{:08X}+0x{:X} while no rollback run is armed", span.address,
                      span.length);
        std::abort();
    }
    writeRollback.keep(p, p + span.length);
    vertexPlaces.keepPlaces(span.address, span.length);
}

// --- Write rollback ---------------------------------------------------------------------------------

namespace psx {

namespace {
// RAM and scratchpad are separate arrays, and ordering pointers into different arrays with < is
// unspecified; their integer values can be compared.
std::uintptr_t at(const std::uint8_t* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}
} // namespace

// Opens a run nested in the current one and returns its number. Runs share the three journal
// vectors, and each remembers where its part begins. Two calls in a row give 1 and 2, the second
// with parent 1; after the second is rolled back, 1 is current again and the next call gives 3.
std::uint32_t WriteRollback::arm() {
    // Settling works on the tail of kept_, so the enclosing run must be settled before a new run
    // adds ranges behind its own.
    if (!runs_.empty() && !runs_.back().settled) settle(runs_.size() - 1);
    Run run;
    run.firstEntry = entries_.size();
    run.savedMark = saved_.size();
    run.firstKept = kept_.size();
    run.parent = current_;
    runs_.push_back(run);
    ++armCount_;
    current_ = armCount_;
    return current_;
}

// Sorts a run's kept ranges and joins those that overlap or touch, so that [0,8), [8,12) and
// [20,24) become [0,12) and [20,24). It rewrites everything from firstKept to the end of kept_, so
// it may be used only on the newest run.
void WriteRollback::settle(std::size_t run) {
    Run& r = runs_[run];
    auto first = kept_.begin() + static_cast<std::ptrdiff_t>(r.firstKept);
    std::sort(first, kept_.end(), [](const Range& a, const Range& b) { return at(a.begin) < at(b.begin); });
    std::vector<Range> merged;
    for (auto it = first; it != kept_.end(); ++it) {
        if (!merged.empty() && at(it->begin) <= at(merged.back().end)) {
            if (at(it->end) > at(merged.back().end)) merged.back().end = it->end;
        } else {
            merged.push_back(*it);
        }
    }
    kept_.resize(r.firstKept);
    kept_.insert(kept_.end(), merged.begin(), merged.end());
    r.settled = 1;
}

// Tells whether one kept range of the run covers the whole span. Joined ranges make a single
// lookup enough: after [0,4) and [4,8) merge, a store to [2,6) is found in [0,8).
bool WriteRollback::keeps(std::size_t run, std::uint8_t* begin, std::uint8_t* end) {
    if (run >= runs_.size() || !runs_[run].active) return false;
    if (!runs_[run].settled) settle(run);
    const std::size_t first = runs_[run].firstKept;
    // A run's ranges end where the next run's begin; the newest run's reach the end of the vector.
    const std::size_t last = run + 1 < runs_.size() ? runs_[run + 1].firstKept : kept_.size();
    if (first >= last) return false;
    const auto lo = kept_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto hi = kept_.begin() + static_cast<std::ptrdiff_t>(last);
    // Finds the first range that begins after the span; the one before it is the only candidate,
    // as the settled ranges are sorted and disjoint.
    auto it = std::upper_bound(
        lo, hi, at(begin), [](std::uintptr_t value, const Range& range) { return value < at(range.begin); });
    if (it == lo) return false;
    --it;
    return at(it->end) >= at(end);
}

// Saves the bytes about to be overwritten, then answers whether the store will survive. The old
// bytes are saved even for a kept store, because an enclosing run may still undo it.
bool WriteRollback::note(std::uint8_t* host, std::uint32_t length) {
    entries_.push_back({host, length, saved_.size()});
    saved_.insert(saved_.end(), host, host + length);
    if (kept_.empty()) return false;
    // Every open run has to keep the store; one that does not will restore the old bytes when it
    // is rolled back.
    for (std::size_t run = runs_.size(); run-- > 0;)
        if (!keeps(run, host, host + length)) return false;
    return true;
}

void WriteRollback::keep(std::uint8_t* begin, std::uint8_t* end) {
    kept_.push_back({begin, end});
    // The new range is unsorted at the tail, so the run must be settled again before the next
    // lookup.
    runs_.back().settled = 0;
}

// Drops all runs without restoring any memory. The run counter goes on, so the next run gets a
// fresh number.
void WriteRollback::clear() {
    entries_.clear();
    saved_.clear();
    kept_.clear();
    runs_.clear();
    current_ = 0;
}

// Ends the newest run: restores what it did not keep and hands the kept stores to its parent. With
// no run open it does nothing.
void WriteRollback::rollBack() {
    if (runs_.empty()) return;
    const std::size_t index = runs_.size() - 1;
    if (!runs_[index].settled) settle(index);
    // A copy, because the parent number is still needed after the run has been popped.
    const Run run = runs_[index];

    std::vector<std::size_t> keptEntries; // newest first
    // Entries are undone from newest to oldest so that the oldest bytes win. If a word went from 1
    // to 2 to 3, the entries hold 1 and 2; writing back 2 and then 1 restores the start.
    for (std::size_t i = entries_.size(); i-- > run.firstEntry;) {
        const Entry& e = entries_[i];
        if (keeps(index, e.host, e.host + e.length))
            keptEntries.push_back(i);
        else
            std::memcpy(e.host, saved_.data() + e.offset, e.length);
    }
    // The outermost run has no parent that could undo its kept stores, so they become final and
    // the journal is emptied.
    if (index == 0) {
        clear();
        return;
    }

    // The parent may still undo what this run kept: carry those entries with their before-images.
    std::vector<Entry> carried;
    std::vector<std::uint8_t> bytes;
    // Walking the newest-first list backwards restores the order of the stores, which the parent's
    // own rollback relies on. The bytes are copied out before the journal is cut back below.
    for (auto it = keptEntries.rbegin(); it != keptEntries.rend(); ++it) {
        const Entry& e = entries_[*it];
        carried.push_back({e.host, e.length, bytes.size()});
        bytes.insert(bytes.end(), saved_.begin() + static_cast<std::ptrdiff_t>(e.offset),
                     saved_.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    }
    entries_.resize(run.firstEntry);
    saved_.resize(run.savedMark);
    kept_.resize(run.firstKept);
    const std::uint64_t base = saved_.size();
    for (Entry& e : carried) {
        // The offsets so far count from the start of the carried bytes. If the parent's saved
        // bytes end at 100, an entry at offset 4 moves to 104, where its bytes are appended below.
        e.offset += base;
        entries_.push_back(e);
    }
    saved_.insert(saved_.end(), bytes.begin(), bytes.end());
    runs_.pop_back();
    current_ = run.parent;
}

} // namespace psx
