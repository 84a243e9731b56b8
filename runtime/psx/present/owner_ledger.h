#pragma once
// Which guest code last wrote each word of main RAM. The machine books every store it keeps here (through
// Core::bookStore; translated code's inline stores write the owner words themselves) with the id of the
// writer that was running: a kind of writing path plus the block, the function, the dispatched entry and
// the code image. Writers are interned once and keep their id for the life of the machine; the
// ordering-table walk puts the owner of each packet into its GP0 origin, and the ownership verdict, the
// cycle refusal and developer tools read the ids back into writers.
//
// The store path pays a range check, a compare against the last writer asked for and a fill of the
// owner words; another writer, or the same one at a new catalog revision, is looked up in the memo by
// block, and only a memo miss reaches the hash table.
//
// One per machine, a member of Core. Main thread only.
#include "cpu/image_identity.h"
#include "psx/core/guest_memory.h"

#include <cstdint>
#include <memory>
#include <vector>

class Core;

namespace psx::present {

enum class WriterKind : std::uint8_t {
    guest = 0,     // a guest store into RAM
    blockDma = 1,  // DMA channel 2 block transfer to the GPU
    gp0Port = 2,   // a guest write to the GP0 port
    imageLoad = 3, // a host image pushed into VRAM
};

// "guest", "block-dma", "mmio-gp0", "load-image"; "?" for any other value.
const char* writerKindName(WriterKind kind);

struct GuestWriter {
    WriterKind kind = WriterKind::guest;
    std::uint32_t blockPc = 0;
    std::uint32_t function = 0;
    std::uint32_t dispatched = 0;
    psx::cpu::ImageIdentity image;
    std::uint64_t revision = 0; // catalog revision at which `image` was last confirmed
};

class OwnerLedger {
public:
    static constexpr std::uint32_t kMaxWriters = 65536;
    static constexpr std::uint32_t kRamWords = kRamSize / 4;
    static constexpr std::uint32_t kHashSlots = 131072;

    explicit OwnerLedger(Core& core);
    OwnerLedger(const OwnerLedger&) = delete;
    OwnerLedger& operator=(const OwnerLedger&) = delete;

    // Books a guest store of span.length bytes at span.address to the code running now. Stores outside
    // RAM, of length 0 or across the end of a 2 MiB mirror book nothing.
    void noteStore(GuestSpan span) {
        const std::uint32_t address = span.address;
        const std::uint32_t lastByte = address + span.length - 1;
        if (((address | lastByte) & kNotRam) != 0) return;
        const std::uint32_t first = (address >> 2) & (kRamWords - 1);
        const std::uint32_t last = (lastByte >> 2) & (kRamWords - 1);
        if (span.length == 0 || last < first) return;
        const std::uint32_t id = port(WriterKind::guest);
        std::uint32_t* words = owners_.get();
        for (std::uint32_t i = first; i <= last; ++i)
            words[i] = id;
    }
    // The writer id of the code running now for a writing path of this kind; interned when new.
    std::uint32_t port(WriterKind kind);
    // What port(kind) would return, when a port call at the current catalog revision already found that
    // writer and it is still remembered; else 0. Interns nothing and changes nothing.
    std::uint32_t knownPort(WriterKind kind) const;
    // The owner word of each RAM word, for writers that book stores themselves (translated code's inline
    // stores write port(guest) there exactly as noteStore would).
    std::uint32_t* ownerWords() { return owners_.get(); }
    std::uint32_t intern(const GuestWriter& writer);
    // The last writer of the RAM word holding the address; 0 outside RAM and for words never written.
    std::uint32_t ownerOf(std::uint32_t address) const {
        if ((address & kNotRam) != 0) return 0;
        return owners_[(address >> 2) & (kRamWords - 1)];
    }
    // The record of an id; null for 0 and for ids beyond the table.
    const GuestWriter* writer(std::uint32_t id) const {
        return id != 0 && id <= writers_.size() ? &writers_[id - 1] : nullptr;
    }
    std::uint32_t writerCount() const { return static_cast<std::uint32_t>(writers_.size()); }
    // Forgets every owner and the port cache and resets the machine's guest-writer latch; the interned
    // writers stay.
    void clear();

private:
    // An address is in RAM when its bits 23 to 28 are clear.
    static constexpr std::uint32_t kNotRam = 0x1F800000;

    struct Cached {
        WriterKind kind = WriterKind::guest;
        std::uint32_t blockPc = 0;
        std::uint32_t function = 0;
        std::uint32_t dispatched = 0;
        std::uint64_t revision = 0;
        std::uint32_t id = 0; // 0: nothing cached
    };

    static constexpr std::uint32_t kMemoEntries = 4096;
    static std::uint32_t memoSlot(std::uint32_t blockPc, std::uint32_t function) {
        return ((blockPc >> 2) ^ (function >> 4)) & (kMemoEntries - 1);
    }

    Core& core_;
    std::unique_ptr<std::uint32_t[]> owners_;
    std::unique_ptr<std::uint32_t[]> slots_;
    // Writers port found, by block: knownPort answers from here without the hash table.
    std::unique_ptr<Cached[]> memo_;
    std::vector<GuestWriter> writers_;
    Cached cache_;
    bool fullWarned_ = false;
};

} // namespace psx::present
