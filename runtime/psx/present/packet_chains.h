#pragma once
// Packets captured from a guest packet chain: each names its ordering-table node and a run of a shared word
// list (with the GTE places of the same words). The chain walker fills them without sending anything to the
// GPU, with the host packets registered at each node around the node's own packet; the packet decoder of
// the draw-state mirror turns them into record entries. An in-between replay re-captures a chain this way.
//
// Main thread only.
#include "psx/present/frame_record.h"
#include "psx/present/replay_memory.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class Core;

namespace psx::gpu {

struct CapturedPacket {
    std::uint32_t address = 0;   // the packet's ordering-table node, bit 31 set
    std::uint32_t firstWord = 0; // index into the shared word list
    std::uint32_t wordCount = 0;
    std::uint32_t placingSite = 0; // the site shared by the packet's placed words
    friend bool operator==(const CapturedPacket&, const CapturedPacket&) = default;
};

} // namespace psx::gpu

namespace psx::present {

class PacketChainWalker {
public:
    static constexpr std::uint32_t kMaxPacketWords = 255;

    // `host` may be null (the machine's memory only). A window of size 0 admits every node.
    PacketChainWalker(Core& core, HostMemory* host, std::uint32_t maxPackets, std::uint32_t windowBase = 0,
                      std::uint32_t windowSize = 0)
        : core(core), hostMemory(host), maxPackets(maxPackets), windowBase(windowBase), windowSize(windowSize) {}

    // Follows the chain from `link`, appending to the three lists. True when the chain ends; false when it
    // loops, which latches the renderer off (a machine without one logs the loop). A packet past the packet
    // limit or outside the window aborts.
    bool capture(std::uint32_t link, std::vector<psx::gpu::CapturedPacket>& packets, std::vector<std::uint32_t>& words,
                 std::vector<std::optional<GtePlace>>& places);

    Core& core;
    HostMemory* hostMemory;
    std::uint32_t maxPackets;
    std::uint32_t windowBase;
    std::uint32_t windowSize;
    std::uint32_t packetsCaptured = 0;
    // The slot the chain is captured into, named by the loop refusal.
    OtSlot slot{};
    std::array<std::uint32_t, kMaxPacketWords> packetWords{};
    std::array<std::optional<GtePlace>, kMaxPacketWords> packetPlaces{};

private:
    void appendHostPackets(std::uint32_t node, bool after, std::vector<psx::gpu::CapturedPacket>& packets,
                           std::vector<std::uint32_t>& words, std::vector<std::optional<GtePlace>>& places);
};

} // namespace psx::present
