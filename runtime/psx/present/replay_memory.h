#pragma once
// Guest memory as an in-between replay sees it. HostMemory holds host-side copies of guest memory that host
// code rendered instead of the guest: sorted, non-overlapping ranges of guest addresses, each with its bytes
// and, per word, an optional GTE vertex place. EmitMemory is what a captured packet is made of: its words,
// read from the host ranges first and from the machine otherwise, and their GTE places with the placing
// site those share: with host ranges given, the ranges' places alone and no site, else the machine's.
//
// Addresses are taken in a canonical form: RAM (bits 23 to 28 clear) as 0x80000000 plus the offset, its 2 MiB
// mirrors folded; anything else (scratchpad, devices) as its low 29 bits.
//
// Main thread only.
#include "psx/cpu/emu/gte.h"
#include "psx/present/gp0_primitive_decode.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class Core;

namespace psx::present {

using psx::gpu::GtePlace;

class HostMemory {
public:
    struct Held {
        std::uint32_t start = 0; // canonical
        std::vector<std::uint8_t> bytes;
        // One per word the range overlaps, counting from start & ~3; empty until a place is first needed.
        std::vector<std::optional<GtePlace>> places;

        std::uint64_t end() const { return std::uint64_t{start} + bytes.size(); }
    };

    static std::uint32_t canonical(std::uint32_t address);

    // Every range goes; the buffers are kept for the next render.
    void clear();
    // Makes [address, address + size) host-held with these bytes; the covered words lose their places.
    void provide(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void zero(std::uint32_t address, std::uint32_t length);
    // Into an existing range; a write outside every range, or past the end of one, aborts.
    void write(std::uint32_t address, const void* data, std::uint32_t length);
    // The vertex's packed word, with its GTE place.
    void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);

    // False when no range holds the address; a read that runs past the end of the range holding it aborts.
    bool read(std::uint32_t address, void* out, std::uint32_t length) const;
    void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const;
    // Bytes that one range holds all of; anything else aborts.
    std::span<const std::uint8_t> view(std::uint32_t address, std::uint32_t length) const;
    // The machine's own bytes: a byte, a halfword, or (the first bytes of) a word.
    static void fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t length);

    const Held* find(std::uint32_t address) const;
    Held* find(std::uint32_t address);
    // The bytes at a canonical address of the one range covering [address, address + length), which
    // absorbs every range it overlaps or touches.
    std::uint8_t* place(std::uint32_t address, std::uint32_t length);
    Held& writableRange(std::uint32_t address, std::uint32_t length);
    std::vector<std::optional<GtePlace>>& placesOf(Held& range);
    void forgetPlaces(Held& range, std::uint32_t address, std::uint32_t length);
    std::vector<std::uint8_t> takeBuffer(std::size_t size);

    const std::vector<Held>& ranges() const { return ranges_; }
    // Byte buffers made because the spare pool had none large enough (a repeated render makes none).
    std::uint64_t buffersMade() const { return buffersMade_; }

private:
    std::vector<Held> ranges_;
    std::vector<std::vector<std::uint8_t>> spareBytes_;
    std::vector<std::vector<std::optional<GtePlace>>> sparePlaces_;
    mutable std::optional<std::size_t> lastHit_;
    std::uint64_t buffersMade_ = 0;
};

class EmitMemory {
public:
    EmitMemory(Core& core, const HostMemory* host) : core_(core), host_(host) {}

    // The words at `address` and after it: host ranges first, the machine for the rest.
    void readWords(std::uint32_t address, std::span<std::uint32_t> out) const;
    // The GTE place of each of those words: the host ranges' with a HostMemory, else the machine's noted place
    // while the word still holds the value noted.
    void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const;
    // The site the placed words among them share; 0 when none is placed, two differ, or a HostMemory is given.
    std::uint32_t placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const;

private:
    Core& core_;
    const HostMemory* host_;
};

} // namespace psx::present
