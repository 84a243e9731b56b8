#include "psx/cpu/vertex_places.h"

#include "tallow/log.h"

#include <algorithm>
#include <new>
#include <utility>

namespace psx::cpu {

namespace {

// Zero-filled storage for `count` objects of a trivial type; the pages of the large place table are only
// touched when a place lands on them.
template <typename T>
T* zeroedArray(std::size_t count) {
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

} // namespace

VertexPlaces::VertexPlaces(psx::WriteRollback& rollback) : rollback_(&rollback) {}

VertexPlaces::~VertexPlaces() = default;

void VertexPlaces::releaseRetired() {
    if (!retired_.empty() && !rollback_->armed()) retired_.clear();
}

void VertexPlaces::track(bool on) {
    releaseRetired();
    if (on == tracking_) return;
    tracking_ = on;
    carried_.carried_mask = 0;
    if (on || !tablesExist()) return;
    if (rollback_->armed()) retired_.push_back(std::move(tables_));
    tables_ = Tables{};
}

void VertexPlaces::allocate() {
    releaseRetired();
    if (tablesExist()) return;
    Tables tables;
    tables.presence.reset(zeroedArray<std::uint64_t>(kPresenceWords));
    tables.presence_runs.reset(zeroedArray<std::uint32_t>(kPresenceWords));
    tables.places.reset(zeroedArray<Stored>(kSlotCount));
    tables_ = std::move(tables);
}

void VertexPlaces::keepBits(std::uint32_t wordIndex) {
    // Without the tables, or past their last word, there is no presence word to journal.
    if (!tablesExist() || wordIndex >= kPresenceWords || !rollback_->armed()) return;
    std::uint32_t& run = tables_.presence_runs[wordIndex];
    if (run == rollback_->currentRun()) return;
    run = rollback_->currentRun();
    rollback_->note(reinterpret_cast<std::uint8_t*>(&tables_.presence[wordIndex]), sizeof(std::uint64_t));
}

void VertexPlaces::keepCarried() {
    if (!rollback_->armed() || carried_run_ == rollback_->currentRun()) return;
    carried_run_ = rollback_->currentRun();
    rollback_->note(reinterpret_cast<std::uint8_t*>(&carried_), sizeof carried_);
}

void VertexPlaces::keepFace() {
    if (!rollback_->armed() || open_face_run_ == rollback_->currentRun()) return;
    open_face_run_ = rollback_->currentRun();
    rollback_->note(reinterpret_cast<std::uint8_t*>(&open_face_), sizeof open_face_);
}

void VertexPlaces::note(std::uint32_t address, std::uint32_t value, const NotedPlace& place) {
    noteSlot(slotOf(address), value, place);
}

void VertexPlaces::noteSlot(std::uint32_t slot, std::uint32_t value, const NotedPlace& place) {
    if (slot >= kSlotCount || !tracking_) return;
    // Translated code notes a place at almost every vertex it stores: the tables are there, nothing is
    // retired and no rollback run is open, and the note is two writes.
    if (!tablesExist() || !retired_.empty()) allocate();
    Stored& stored = tables_.places[slot];
    if (rollback_->armed()) {
        rollback_->note(reinterpret_cast<std::uint8_t*>(&stored), sizeof stored);
        keepBits(slot >> 6);
    }
    stored.value = value;
    stored.place = place;
    tables_.presence[slot >> 6] |= std::uint64_t{1} << (slot & 63);
}

void VertexPlaces::keepPlaces(std::uint32_t address, std::uint32_t length) {
    if (length == 0 || !tracking_) return;
    const std::uint32_t first = slotOf(address);
    const std::uint32_t last = slotOf(address + (length - 1)); // the last byte, in 32-bit guest arithmetic
    if (first == kNoSlot || last == kNoSlot || last < first) return;
    allocate();
    // Kept ranges belong to the innermost open run; the rollback has none to add them to otherwise.
    if (!rollback_->armed()) return;
    rollback_->keep(reinterpret_cast<std::uint8_t*>(&tables_.places[first]),
                    reinterpret_cast<std::uint8_t*>(&tables_.places[last] + 1));
    rollback_->keep(reinterpret_cast<std::uint8_t*>(&tables_.presence[first >> 6]),
                    reinterpret_cast<std::uint8_t*>(&tables_.presence[last >> 6] + 1));
}

void VertexPlaces::clearBit(std::uint32_t slot) {
    keepBits(slot >> 6);
    tables_.presence[slot >> 6] &= ~(std::uint64_t{1} << (slot & 63));
}

void VertexPlaces::unplace(std::uint32_t slot) {
    // The machine calls it only while the tables exist; without them, or for no slot, no bit is there.
    if (!tablesExist() || slot >= kSlotCount) return;
    clearBit(slot);
}

void VertexPlaces::forgetSpan(std::uint32_t address, std::uint32_t length) {
    // As unplace: without the tables no word has a place.
    if (!tablesExist()) return;
    // The end wraps as guest addresses do; the word counter is wider, so it never wraps past the end.
    const std::uint32_t end = address + length;
    for (std::uint64_t w = address & ~3u; w < end; w += 4) {
        const std::uint32_t slot = slotOf(static_cast<std::uint32_t>(w));
        if (placed(slot)) clearBit(slot);
    }
}

std::optional<NotedPlace> VertexPlaces::at(std::uint32_t address, std::uint32_t value) const {
    const std::uint32_t slot = slotOf(address);
    if (!placed(slot)) return std::nullopt;
    const Stored& stored = tables_.places[slot];
    if (stored.value != value) return std::nullopt;
    return stored.place;
}

void VertexPlaces::carry(std::uint32_t reg, std::uint32_t value, const NotedPlace& place) {
    reg &= 31;
    if (reg == 0 || !tracking_) return;
    keepCarried();
    carried_.carried[reg] = Stored{value, place};
    carried_.carried_mask |= 1u << reg;
    carried_.loaded_mask &= ~(1u << reg);
}

void VertexPlaces::loadedPlaced(std::uint32_t reg, const std::optional<NotedPlace>& place,
                                std::uint32_t value) {
    if (!place) {
        drop(reg);
        return;
    }
    carry(reg, value, *place);
    carried_.loaded_mask |= 1u << (reg & 31);
}

void VertexPlaces::drop(std::uint32_t reg) {
    const std::uint32_t bit = 1u << (reg & 31);
    if ((carried_.carried_mask & bit) == 0) return;
    keepCarried();
    carried_.carried_mask &= ~bit;
}

std::uint32_t VertexPlaces::verbatimMask() const {
    std::uint32_t mask = carried_.carried_mask;
    if (open_face_.entry == 0) return mask;
    for (std::uint32_t loaded = mask & carried_.loaded_mask; loaded != 0; loaded &= loaded - 1) {
        const auto reg = static_cast<std::uint32_t>(__builtin_ctz(loaded));
        if (carried_.carried[reg].place.owner == open_face_.entry) mask &= ~(1u << reg);
    }
    return mask;
}

void VertexPlaces::sortFaces(FaceSort faceSort) {
    // A face sort without a scale function would throw from the first load that opens its face.
    if (!faceSort.scale) {
        tallow::warn("vertex-places", "face sort of 0x{:08X} has no scale function; not registered",
                     faceSort.entry);
        return;
    }
    const bool known = std::any_of(face_sorts_.begin(), face_sorts_.end(),
                                   [&](const FaceSort& other) { return other.entry == faceSort.entry; });
    if (known) return;
    face_load_filter_ |= faceLoadBit(faceSort.load);
    face_sorts_.push_back(std::move(faceSort));
}

void VertexPlaces::faceLoaded(const LoadedWord& loaded) {
    for (const FaceSort& faceSort : face_sorts_) {
        if (faceSort.entry != loaded.entry || faceSort.load != loaded.instruction) continue;
        keepFace();
        open_face_.entry = loaded.entry;
        open_face_.scale = static_cast<float>(faceSort.scale(loaded.value));
        open_face_.bias = faceSort.bias;
        return;
    }
}

void VertexPlaces::endFace() {
    if (open_face_.entry == 0) return;
    keepFace();
    open_face_ = OpenFace{};
}

NotedPlace VertexPlaces::inFace(const NotedPlace& place) const {
    NotedPlace adjusted = place;
    if (adjusted.depth <= 0.0f) return adjusted;
    const float d = (open_face_.bias + adjusted.w) * open_face_.scale;
    adjusted.depth = std::max(0.0f, adjusted.depth - d);
    adjusted.w = adjusted.w + d;
    return adjusted;
}

} // namespace psx::cpu
