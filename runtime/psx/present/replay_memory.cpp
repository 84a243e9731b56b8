#include "psx/present/replay_memory.h"

#include "psx/core/core.h"

#include <algorithm>
#include <cstring>

namespace psx::present {

namespace {

// The kseg0 address of the `i`-th word after `address`, kept inside main RAM as the walk does.
std::uint32_t wordAt(std::uint32_t address, std::size_t i) {
    return ((address + 4 * static_cast<std::uint32_t>(i)) & 0x1FFFFC) | 0x80000000u;
}

} // namespace

void HostMemory::fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t bytes) {
    auto* bytesOut = static_cast<std::uint8_t*>(out);
    for (std::uint32_t done = 0; done < bytes; done += 4) {
        const std::uint32_t word = core.mem_r32(wordAt(address, done / 4));
        std::memcpy(bytesOut + done, &word, std::min<std::uint32_t>(4, bytes - done));
    }
}

void EmitMemory::readWords(std::uint32_t address, std::span<std::uint32_t> words) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(words.size_bytes());
    if (host_ == nullptr || !host_->read(address, words.data(), bytes))
        HostMemory::fallThrough(core_, address, words.data(), bytes);
}

void EmitMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> places) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::uint32_t at = wordAt(address, i);
        std::uint32_t value = 0;
        readWords(at, std::span<std::uint32_t>(&value, 1));
        places[i].reset();
        if (const std::optional<psx::cpu::NotedPlace> noted = core_.vertexPlaces.at(at, value))
            places[i] = GtePlace{noted->x, noted->y, noted->depth, noted->w, noted->tag};
    }
}

std::uint32_t EmitMemory::placingSite(std::uint32_t address, std::span<const std::uint32_t> words) {
    std::optional<std::uint32_t> site;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::optional<psx::cpu::NotedPlace> noted = core_.vertexPlaces.at(wordAt(address, i), words[i]);
        if (!noted) continue;
        if (site && *site != noted->owner) return 0;
        site = noted->owner;
    }
    return site.value_or(0);
}

} // namespace psx::present
