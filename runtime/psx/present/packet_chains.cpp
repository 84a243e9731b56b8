/*
 * Walks a linked chain of GPU packets in guest memory and copies the packets into flat lists
 * instead of drawing them. Each node's header gives its word count and the link to the next node;
 * the node's own words go between the host packets registered before and after it. Words and
 * places grow in step, so one index serves both lists. The walk ends at a terminator, a loop or an
 * abort on a broken limit.
 */
#include "psx/present/packet_chains.h"

#include "psx/core/core.h"
#include "psx/gpu/draw_list_cycle.h"
#include "psx/gpu/host_packets.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::present {

namespace {

constexpr std::uint32_t kKseg0 = 0x80000000u;

} // namespace

void PacketChainWalker::appendHostPackets(std::uint32_t node, bool after, std::vector<psx::gpu::CapturedPacket>& packets,
                                          std::vector<std::uint32_t>& words,
                                          std::vector<std::optional<GtePlace>>& places) {
    const psx::gpu::HostPackets& host = core.hostPackets();
    const std::uint32_t key = psx::gpu::HostPackets::ramOffset(node);
    const std::vector<std::uint32_t>& index = host.packetIndex();
    // A replay captures what the live walk drew, so packets already drawn are captured as well.
    for (std::size_t i = host.first(key, after); i < index.size(); ++i) {
        // The run starts at the first match and stops at the first packet of another node or side,
        // so it relies on the index keeping such packets adjacent.
        const psx::gpu::HostPackets::Packet& p = host.packets()[index[i]];
        if (p.node != key || p.after != after) break;
        // The start index is the size of the word list before the words go in, so this must
        // precede the insertion.
        packets.push_back({node, static_cast<std::uint32_t>(words.size()), p.count, p.site});
        words.insert(words.end(), host.words().begin() + p.offset, host.words().begin() + p.offset + p.count);
        places.insert(places.end(), host.places().begin() + p.offset, host.places().begin() + p.offset + p.count);
    }
}

bool PacketChainWalker::capture(std::uint32_t link, std::vector<psx::gpu::CapturedPacket>& packets,
                                std::vector<std::uint32_t>& words, std::vector<std::optional<GtePlace>>& places) {
    core.hostPackets().select(link);
    EmitMemory emit(core, hostMemory);
    const std::uint32_t start = link;
    std::optional<psx::gpu::ListCycleCheck> cycle;
    for (;;) {
        if ((link & 0xFFFFFF) == 0 || (link & 0xFFFFFF) == 0xFFFFFF) return true;
        // Folds the link into the 2 MB of RAM, word-aligned, so that mirrors of a node compare
        // equal in the loop check: 0x323451 becomes 0x80123450.
        const std::uint32_t node = (link & 0x1FFFFC) | kKseg0;
        if (!cycle) {
            cycle.emplace(node);
        } else if (cycle->loopsAt(node)) {
            const std::string detail = fmt::format("the chain from link 0x{:08X} into slot {}:{} returns to it after {} packets",
                                                   start, slot.table, slot.bucket, packetsCaptured);
            // The lists keep whatever the nodes before this point appended, so a caller must not
            // take them for a whole chain.
            psx::gpu::refuseDrawListCycle(core, node, "present/packet_chains:PacketChainWalker::follow", detail);
            return false;
        }

        std::uint32_t header = 0;
        if (hostMemory == nullptr || !hostMemory->read(node, &header, 4)) HostMemory::fallThrough(core, node, &header, 4);

        appendHostPackets(node, false, packets, words, places);

        const std::uint32_t n = header >> 24;
        bool outside = false;
        if (windowSize != 0) {
            // The 32-bit difference wraps for a node below the window: 4 bytes under the base
            // gives 0xFFFFFFFC. One comparison thus covers both ends. The size test includes the
            // header: at offset 0x10 in a 0x20-byte window, 3 words just fit and 4 do not.
            const std::uint64_t offset = std::uint32_t(node - windowBase);
            outside = offset >= windowSize || offset + 4 * std::uint64_t{n} + 4 > windowSize;
        }
        // Nodes without words count as well, which bounds a long chain of empty ones. The count is
        // not reset here, so chains captured through one walker add up.
        ++packetsCaptured;
        if (packetsCaptured > maxPackets || outside) {
            tallow::error("packet-chain", "a {}-word packet at 0x{:08X} past {} packets or outside [0x{:08X},+0x{:X})", n,
                          node, maxPackets, windowBase, windowSize);
            std::abort();
        }

        if (n >= 1) {
            // The count is the header's top byte, at most 255, so it fits the scratch arrays.
            const std::span<std::uint32_t> own(packetWords.data(), n);
            const std::span<std::optional<GtePlace>> ownPlaces(packetPlaces.data(), n);
            emit.readWords(node + 4, own);
            emit.readPlaces(node + 4, ownPlaces);
            const std::uint32_t site = emit.placingSite(node + 4, own);
            packets.push_back({node, static_cast<std::uint32_t>(words.size()), n, site});
            words.insert(words.end(), own.begin(), own.end());
            places.insert(places.end(), ownPlaces.begin(), ownPlaces.end());
        }

        appendHostPackets(node, true, packets, words, places);
        // The whole header can serve as the link because the tests above mask off the count:
        // 0x03123450 means 3 words, then node 0x80123450.
        link = header;
    }
}

} // namespace psx::present
