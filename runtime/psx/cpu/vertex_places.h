#pragma once
// Where the screen words that the GTE produced went. While tracking is on, a guest word of main RAM or
// scratchpad that receives such a word in one of the ways below, or from the host's guest redraw, gets a
// noted place: the float screen position, depth, w and tag the GTE computed for it, the guest function that
// produced it and an optional projection adjustment. The GPU's ordering-table walk asks for the place of
// every packet word it reads, so that a frame record can carry the vertex's float position and depth. A
// place is valid only while its word still holds the value it was noted with.
//
// Places travel the way guest code moves screen words: the executor notes a place when a screen register
// is stored, carries it in a general register moved from the screen FIFO or loaded from a placed word, notes
// it again when that register stores the word it carries and drops it when a load or a GTE move overwrites
// the register (a register that stores another word keeps it). Every change is journaled into the machine's
// write rollback, so rolling back guest execution rolls back the places too.
//
// Main thread only, like the machine.
#include "psx/core/guest_memory.h"
#include "emucore/psx/gte/gte.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace psx::cpu {

// The place of one screen word. Places noted from a projected vertex have an all-zero adjustment.
struct NotedPlace {
    float x = 0.0f;
    float y = 0.0f;
    float depth = 0.0f;
    float w = 0.0f;
    std::uint32_t tag = 0;
    std::uint32_t owner = 0; // guest entry address of the function that produced the place; 0 when none
    ProjectionAdjustment adjustment = {};
};
static_assert(sizeof(NotedPlace) == 44);

// A title's face sort: inside function `entry`, the load instruction word `load` fetches a face's sort
// value, from which `scale` computes the depth bias scale of that face's vertices.
struct FaceSort {
    std::uint32_t entry = 0;
    std::uint32_t load = 0;
    float bias = 0.0f;
    std::function<int(std::uint32_t)> scale;
};

// One word loaded by guest code: the running function, the load instruction word and the value loaded.
struct LoadedWord {
    std::uint32_t entry = 0;
    std::uint32_t instruction = 0;
    std::uint32_t value = 0;
};

class VertexPlaces {
public:
    // The place of one slot, with the guest word it belongs to.
    struct Stored {
        std::uint32_t value = 0;
        NotedPlace place;
    };
    static_assert(sizeof(Stored) == 48);

    // The face being drawn; `entry` is 0 when none is open.
    struct OpenFace {
        std::uint32_t entry = 0;
        float scale = 0.0f;
        float bias = 0.0f;
    };

    // Slots: 524,288 RAM words (all mirrors share them) and 256 scratchpad words.
    static constexpr std::uint32_t kRamSlots = 0x80000;
    static constexpr std::uint32_t kSlotCount = 0x80100;
    static constexpr std::uint32_t kPresenceWords = kSlotCount / 64; // 8196
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

    // The slot of a guest word address, or kNoSlot for an address outside RAM and scratchpad.
    static constexpr std::uint32_t slotOf(std::uint32_t address) {
        if ((address & 0x1F800000u) == 0) return (address >> 2) & 0x7FFFFu;
        if ((address & 0x1FFFFC00u) == kScratchBase) return kRamSlots | ((address & 0x3FCu) >> 2);
        return kNoSlot;
    }
    // The bit of a load instruction word in the face-load filter.
    static constexpr std::uint32_t faceLoadBit(std::uint32_t instruction) {
        return 1u << ((instruction ^ (instruction >> 16)) & 31);
    }

    explicit VertexPlaces(psx::WriteRollback& rollback);
    ~VertexPlaces();
    VertexPlaces(const VertexPlaces&) = delete;
    VertexPlaces& operator=(const VertexPlaces&) = delete;

    // Turns tracking on or off. Every change forgets the carried places; turning off also drops the
    // tables, and with them every place. Host code switches it between runs of translated code, which is
    // built for one mode (the executor drops it when the mode changes).
    void track(bool on);
    bool tracking() const { return tracking_; }

    // Notes the place of the guest word at `address`, which holds `value`.
    void note(std::uint32_t address, std::uint32_t value, const NotedPlace& place);
    // The same for the word of a slot (nothing for kNoSlot). Nothing is noted while not tracking.
    void noteSlot(std::uint32_t slot, std::uint32_t value, const NotedPlace& place);
    // Creates the tables (all slots empty) when they do not exist.
    void allocate();
    // Journal, once per rollback run: one presence word; the carried places with both masks; the open face.
    void keepBits(std::uint32_t wordIndex);
    void keepCarried();
    void keepFace();
    // Adds the places and presence words of a span to the open rollback run's kept ranges, so that its
    // places survive a rollback as its stores do.
    void keepPlaces(std::uint32_t address, std::uint32_t length);
    // Clears a slot's place. Called by the machine's store path for a store inside one word.
    void unplace(std::uint32_t slot);
    // Clears the places of every word the span touches; a span that wraps past the top of the address space
    // clears none (the store it stands for reaches no RAM). Called by the machine for longer stores.
    void forgetSpan(std::uint32_t address, std::uint32_t length);
    // The place of the address's word when one is noted and the word was noted with `value`.
    std::optional<NotedPlace> at(std::uint32_t address, std::uint32_t value) const;

    // General register `reg` (reduced to 0..31) now holds `value`, a screen word with the given place.
    // Register 0, and any register while not tracking, carries nothing.
    void carry(std::uint32_t reg, std::uint32_t value, const NotedPlace& place);
    // General register `reg` was loaded from memory with `value`: an empty place drops what it carried;
    // otherwise it carries the place as `carry` does and its bit in the loaded mask is set. The loaded bit
    // only counts together with the carried one.
    void loadedPlaced(std::uint32_t reg, const std::optional<NotedPlace>& place, std::uint32_t value);
    // General register `reg` (reduced to 0..31) no longer carries a place.
    void drop(std::uint32_t reg);

    // Registers a face sort unless one with the same entry is registered or it has no scale function.
    void sortFaces(FaceSort faceSort);
    // A load inside a registered function by a registered load instruction opens a face.
    void faceLoaded(const LoadedWord& loaded);
    void endFace();
    // A place adjusted by the open face: its depth is pulled forward, and its w pushed back, by the face's
    // bias plus the place's w, times the face's scale. A place at depth 0 or less is left as it is.
    NotedPlace inFace(const NotedPlace& place) const;

    // --- Inline queries of the executor ------------------------------------------------------------------
    bool tablesExist() const { return tables_.presence != nullptr; }
    // The presence bits (bit n of byte n / 8 for slot n); null while the tables do not exist.
    const std::uint8_t* presenceBytes() const {
        return reinterpret_cast<const std::uint8_t*>(tables_.presence.get());
    }
    // The same for the executor's watch, through which translated code clears the bit of a word it
    // overwrites while no rollback run is open: what unplace does then.
    std::uint8_t* presenceBytes() { return reinterpret_cast<std::uint8_t*>(tables_.presence.get()); }
    // Whether a slot holds a place (false while the tables do not exist).
    bool placed(std::uint32_t slot) const {
        return tables_.presence != nullptr && slot < kSlotCount &&
               ((tables_.presence[slot >> 6] >> (slot & 63)) & 1) != 0;
    }
    // The place table translated code may note a word store's place in by copying the stored register's
    // carried record and setting the word's presence bit, which is what noteSlot does while tracking with the
    // tables made, none retired and no rollback run open (the executor's watched gates see to the last);
    // null otherwise.
    Stored* inlineNoteTable() {
        return tracking_ && tablesExist() && retired_.empty() ? tables_.places.get() : nullptr;
    }
    // The carried registers whose stores note the carried place as it is: all but those loaded from a word
    // placed by the function whose face is open, whose stores note the place the face moves.
    std::uint32_t verbatimMask() const;
    std::uint32_t carriedMask() const { return carried_.carried_mask; }
    std::uint32_t loadedMask() const { return carried_.loaded_mask; }
    bool carries(std::uint32_t reg) const { return ((carried_.carried_mask >> (reg & 31)) & 1) != 0; }
    const Stored& carried(std::uint32_t reg) const { return carried_.carried[reg & 31]; }
    std::uint32_t faceLoadFilter() const { return face_load_filter_; }
    const OpenFace& openFace() const { return open_face_; }
    const std::vector<FaceSort>& faceSorts() const { return face_sorts_; }

private:
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    // The tables: a place and a presence bit per slot, and per presence word the rollback run that last
    // journaled it; allocated at full size in one go, so that once they exist notes and lookups never
    // allocate.
    struct Tables {
        std::unique_ptr<std::uint64_t[], FreeDeleter> presence;
        std::unique_ptr<Stored[], FreeDeleter> places;
        std::unique_ptr<std::uint32_t[], FreeDeleter> presence_runs;
    };
    // The carried places, journaled as one block with both masks.
    struct CarriedBlock {
        std::uint32_t carried_mask = 0;
        std::uint32_t loaded_mask = 0;
        Stored carried[32] = {};
    };

    void clearBit(std::uint32_t slot);
    // Frees tables retired while a rollback run was open, once no run is.
    void releaseRetired();

    psx::WriteRollback* rollback_;
    bool tracking_ = false;
    Tables tables_;
    // Tables dropped while a rollback run was open. The run's journal holds before-images of their bytes
    // and writes them back on rollback, so they stay allocated until no run is open.
    std::vector<Tables> retired_;
    CarriedBlock carried_;
    std::uint32_t carried_run_ = 0;
    std::vector<FaceSort> face_sorts_;
    std::uint32_t face_load_filter_ = 0;
    OpenFace open_face_;
    std::uint32_t open_face_run_ = 0;
};

} // namespace psx::cpu
