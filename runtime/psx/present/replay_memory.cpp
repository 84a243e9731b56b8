/*
 * Keeps host-side copies of spans of guest memory and reads packet words through them, or from the
 * machine where no range holds them. provide and zero go through place, which creates or merges
 * ranges; write and writeVertex change only bytes already held and abort otherwise. A plain store
 * clears the places of the words it touches, so a place stays only beside the vertex word it was
 * stored with. clear empties the ranges but pools their buffers, which takeBuffer and placesOf
 * draw on.
 */
#include "psx/present/replay_memory.h"

#include "psx/core/core.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace psx::present {

namespace {

constexpr const char* kReplayMemoryChannel = "emit-memory";

bool holds(const HostMemory::Held& range, std::uint32_t address) {
    return address >= range.start && std::uint64_t{address} - range.start < range.bytes.size();
}

} // namespace

// 0x00210004 and 0xA0010004 both become 0x80010004, so mirrors of one RAM byte meet in one range.
// 0x9F800010 has bits in the mask and becomes 0x1F800010.
std::uint32_t HostMemory::canonical(std::uint32_t address) {
    if ((address & 0x1F800000u) != 0) return address & 0x1FFFFFFFu;
    return 0x80000000u | (address & 0x1FFFFFu);
}

void HostMemory::clear() {
    for (Held& range : ranges_) {
        spareBytes_.push_back(std::move(range.bytes));
        if (!range.places.empty()) sparePlaces_.push_back(std::move(range.places));
    }
    ranges_.clear();
    lastHit_.reset();
}

const HostMemory::Held* HostMemory::find(std::uint32_t address) const {
    address = canonical(address);
    if (lastHit_ && *lastHit_ < ranges_.size() && holds(ranges_[*lastHit_], address)) return &ranges_[*lastHit_];
    // Ranges are sorted and do not overlap, so only the last one starting at or below the address
    // can hold it. An address in the gap after that range fails the holds check.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](std::uint32_t a, const Held& range) { return a < range.start; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    if (!holds(*it, address)) return nullptr;
    lastHit_ = static_cast<std::size_t>(it - ranges_.begin());
    return &*it;
}

HostMemory::Held* HostMemory::find(std::uint32_t address) {
    return const_cast<Held*>(static_cast<const HostMemory&>(*this).find(address));
}

// Takes the smallest spare that is large enough, else grows the largest. With spares of 64, 256
// and 1024 bytes, a request for 200 takes the 256 one; a request for 2000 grows the 1024 one and
// counts as made.
std::vector<std::uint8_t> HostMemory::takeBuffer(std::size_t size) {
    if (spareBytes_.empty()) {
        ++buffersMade_;
        return std::vector<std::uint8_t>(size, 0);
    }
    auto chosen = spareBytes_.end();
    for (auto it = spareBytes_.begin(); it != spareBytes_.end(); ++it)
        if (it->capacity() >= size && (chosen == spareBytes_.end() || it->capacity() < chosen->capacity())) chosen = it;
    if (chosen == spareBytes_.end())
        chosen = std::max_element(spareBytes_.begin(), spareBytes_.end(),
                                  [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    std::vector<std::uint8_t> buffer = std::move(*chosen);
    spareBytes_.erase(chosen);
    if (buffer.capacity() < size) ++buffersMade_;
    buffer.assign(size, 0);
    return buffer;
}

// Bytes not held before come back zeroed, and bytes already held keep their values until the
// caller writes. A merge moves the ranges, so pointers into ranges_ taken earlier do not survive
// this call; lastHit_ is an index and is dropped for the same reason.
std::uint8_t* HostMemory::place(std::uint32_t address, std::uint32_t length) {
    lastHit_.reset();
    // Ends are 64-bit: a range at the top of the address space must not wrap and merge with the bottom.
    const std::uint64_t end = std::uint64_t{address} + length;
    // Ranges that merely touch are taken in too: with [0x80001000, 0x80001010) held, placing 16
    // bytes at 0x80001010 gives one 32-byte range and a pointer 16 bytes into it.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), address,
                                  [](const Held& range, std::uint32_t a) { return range.end() < a; });
    auto last = first;
    while (last != ranges_.end() && last->start <= end) ++last;

    std::uint64_t newStart = address;
    std::uint64_t newEnd = end;
    for (auto it = first; it != last; ++it) {
        newStart = std::min<std::uint64_t>(newStart, it->start);
        newEnd = std::max(newEnd, it->end());
    }
    // One range already covers the whole span, so nothing moves.
    if (last - first == 1 && first->start == newStart && first->end() == newEnd)
        return first->bytes.data() + (address - first->start);

    Held merged;
    merged.start = static_cast<std::uint32_t>(newStart);
    merged.bytes = takeBuffer(static_cast<std::size_t>(newEnd - newStart));
    const bool anyPlaces = std::any_of(first, last, [](const Held& r) { return !r.places.empty(); });
    // The places array is sized from bytes, so this has to come after takeBuffer.
    if (anyPlaces) placesOf(merged);
    for (auto it = first; it != last; ++it) {
        std::memcpy(merged.bytes.data() + (it->start - merged.start), it->bytes.data(), it->bytes.size());
        if (!it->places.empty()) {
            // Places count from the aligned-down start: merging a range at 0x80001009 into one at
            // 0x80001002 puts its first place at word 2.
            const std::size_t word = ((it->start & ~3u) - (merged.start & ~3u)) / 4;
            // Two ranges that meet inside a word both have an entry for it. Copying only engaged
            // places keeps an empty entry from wiping the other range's place.
            for (std::size_t i = 0; i < it->places.size() && word + i < merged.places.size(); ++i)
                if (it->places[i]) merged.places[word + i] = it->places[i];
            sparePlaces_.push_back(std::move(it->places));
        }
        spareBytes_.push_back(std::move(it->bytes));
    }
    const auto at = ranges_.erase(first, last);
    const auto inserted = ranges_.insert(at, std::move(merged));
    return inserted->bytes.data() + (address - inserted->start);
}

std::vector<std::optional<GtePlace>>& HostMemory::placesOf(Held& range) {
    if (range.places.empty()) {
        if (!sparePlaces_.empty()) {
            range.places = std::move(sparePlaces_.back());
            sparePlaces_.pop_back();
        }
        // Counts partly covered words at both ends: 6 bytes from 0x80001003 overlap three words,
        // and (6 + 3 + 3) / 4 = 3.
        range.places.assign((range.bytes.size() + (range.start & 3) + 3) / 4, std::nullopt);
    }
    return range.places;
}

void HostMemory::forgetPlaces(Held& range, std::uint32_t address, std::uint32_t length) {
    if (length == 0 || range.places.empty()) return;
    const std::uint32_t base = range.start & ~3u;
    // The span is widened to whole words, since changing one byte spoils the vertex. In a range at
    // 0x80001000, 2 bytes at 0x80001006 clear word 1 only.
    const std::size_t from = (address - base) / 4;
    // A span running past the range has no places there to clear.
    const std::size_t to = std::min<std::size_t>((std::uint64_t{address} + length - base + 3) / 4, range.places.size());
    for (std::size_t i = from; i < to; ++i) range.places[i].reset();
}

void HostMemory::provide(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    // No bytes make no range: an empty one would be held by nothing that find() answers.
    if (bytes.empty()) return;
    const std::uint32_t at = canonical(address);
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(place(at, length), bytes.data(), bytes.size());
    // find cannot return null here, because place has just made a range that holds the address.
    forgetPlaces(*find(at), at, length);
}

void HostMemory::zero(std::uint32_t address, std::uint32_t length) {
    // As in provide: no bytes, no range.
    if (length == 0) return;
    const std::uint32_t at = canonical(address);
    // The memset is needed although new buffers start zeroed, since place keeps the old bytes of
    // ranges it absorbs.
    std::memset(place(at, length), 0, length);
    forgetPlaces(*find(at), at, length);
}

HostMemory::Held& HostMemory::writableRange(std::uint32_t address, std::uint32_t length) {
    Held* range = find(address);
    if (range == nullptr) {
        tallow::error(kReplayMemoryChannel, "a render wrote {} bytes to 0x{:08X}, outside its host ranges", length, address);
        std::abort();
    }
    // find has shown that the address lies below the end, so the subtraction cannot wrap.
    if (range->end() - canonical(address) < length) {
        tallow::error(kReplayMemoryChannel, "a {}-byte write at 0x{:08X} runs past its host range", length, address);
        std::abort();
    }
    return *range;
}

void HostMemory::write(std::uint32_t address, const void* data, std::uint32_t length) {
    Held& range = writableRange(address, length);
    const std::uint32_t at = canonical(address);
    std::memcpy(range.bytes.data() + (at - range.start), data, length);
    forgetPlaces(range, at, length);
}

void HostMemory::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
    Held& range = writableRange(address, 4);
    const std::uint32_t at = canonical(address);
    std::memcpy(range.bytes.data() + (at - range.start), &vertex.word, 4);
    placesOf(range)[(at - (range.start & ~3u)) / 4] = GtePlace{vertex.x, vertex.y, vertex.depth, vertex.w, vertex.tag};
}

bool HostMemory::read(std::uint32_t address, void* out, std::uint32_t length) const {
    const Held* range = find(address);
    if (range == nullptr) return false;
    const std::uint32_t at = canonical(address);
    if (range->end() - at < length) {
        tallow::error(kReplayMemoryChannel, "a {}-byte read at 0x{:08X} runs past its host range", length, address);
        std::abort();
    }
    std::memcpy(out, range->bytes.data() + (at - range->start), length);
    return true;
}

void HostMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const {
    std::fill(out.begin(), out.end(), std::nullopt);
    const Held* range = find(address);
    if (range == nullptr || range->places.empty()) return;
    const std::size_t word = (canonical(address) - (range->start & ~3u)) / 4;
    for (std::size_t i = 0; i < out.size() && word + i < range->places.size(); ++i) out[i] = range->places[word + i];
}

// The span points into the range's own buffer, so it is valid only until that range is merged or
// cleared.
std::span<const std::uint8_t> HostMemory::view(std::uint32_t address, std::uint32_t length) const {
    const Held* range = find(address);
    const std::uint32_t at = canonical(address);
    if (range == nullptr || range->end() - at < length) {
        tallow::error(kReplayMemoryChannel, "no host range holds {} bytes at 0x{:08X}", length, address);
        std::abort();
    }
    return std::span<const std::uint8_t>(range->bytes).subspan(at - range->start, length);
}

void HostMemory::fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t length) {
    if (length == 1) {
        const std::uint8_t value = core.mem_r8(address);
        std::memcpy(out, &value, 1);
    } else if (length == 2) {
        const std::uint16_t value = core.mem_r16(address);
        std::memcpy(out, &value, 2);
    } else {
        // A length of 3 also reads a whole word and copies its first three bytes; beyond 4, the
        // rest of out is left untouched.
        const std::uint32_t value = core.mem_r32(address);
        // A word has four bytes to give, however many were asked for.
        std::memcpy(out, &value, std::min<std::uint32_t>(length, 4));
    }
}

void EmitMemory::readWords(std::uint32_t address, std::span<std::uint32_t> out) const {
    if (host_ != nullptr &&
        (out.empty() || host_->read(address, out.data(), static_cast<std::uint32_t>(out.size_bytes()))))
        return;
    // Reached without a host, or when no range holds the first word. Later words may still lie in
    // a range, so each is tried on its own before the machine is read.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t at = address + 4 * static_cast<std::uint32_t>(i);
        if (host_ == nullptr || !host_->read(at, &out[i], 4)) out[i] = core_.mem_r32(at);
    }
}

void EmitMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const {
    if (host_ != nullptr) {
        host_->readPlaces(address, out);
        return;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t at = address + 4 * static_cast<std::uint32_t>(i);
        out[i].reset();
        if (const std::optional<psx::cpu::NotedPlace> noted = core_.vertexPlaces.at(at, core_.mem_r32(at)))
            out[i] = GtePlace{noted->x, noted->y, noted->depth, noted->w, noted->tag};
    }
}

// Words without a noted place are skipped: owners A, none, A give A, while A, B give 0.
std::uint32_t EmitMemory::placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const {
    if (host_ != nullptr || words.empty()) return 0;
    std::optional<std::uint32_t> site;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::optional<psx::cpu::NotedPlace> noted =
            core_.vertexPlaces.at(address + 4 * static_cast<std::uint32_t>(i), words[i]);
        if (!noted) continue;
        if (site && *site != noted->owner) return 0;
        site = noted->owner;
    }
    return site.value_or(0);
}

} // namespace psx::present
