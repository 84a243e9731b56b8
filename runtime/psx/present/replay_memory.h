#pragma once
// Guest memory as an in-between replay sees it. A replay rebuilds a frame from guest memory that may no
// longer hold what the guest drew from; HostMemory answers the reads it can and the machine answers the
// rest. EmitMemory is what a captured packet is made of: its words, the GTE places of those words and the
// placing site the places share.
//
// Main thread only.
#include "psx/present/gp0_primitive_decode.h"

#include <cstdint>
#include <optional>
#include <span>

class Core;

namespace psx::present {

using psx::gpu::GtePlace;

class HostMemory {
public:
    virtual ~HostMemory() = default;
    // False when this view cannot answer the range; `out` is then unspecified.
    virtual bool read(std::uint32_t address, void* out, std::uint32_t bytes) = 0;
    // The machine's own bytes, word by word within main RAM (an address past its end wraps as the bus does).
    static void fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t bytes);
};

class EmitMemory {
public:
    EmitMemory(Core& core, HostMemory* host) : core_(core), host_(host) {}

    // The words at `address` and after it, through the host view when it answers, else the machine's.
    void readWords(std::uint32_t address, std::span<std::uint32_t> words);
    // The GTE place of each of those words, when one was noted for the value the word holds.
    void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> places);
    // The site the placed words among them share; 0 when none is placed or two differ.
    std::uint32_t placingSite(std::uint32_t address, std::span<const std::uint32_t> words);

private:
    Core& core_;
    HostMemory* host_;
};

} // namespace psx::present
