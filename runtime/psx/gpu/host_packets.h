#pragma once
// Host-authored changes to what the guest's ordering tables draw, without touching guest RAM. For one
// ordering table and one chain node a caller registers a GP0 packet to draw before or after the node's own
// words, a replacement of the node's words, or a horizontal move of its vertices. The ordering-table walk
// asks at each node it enters for the packets, the replacement and the move registered there; it sends a
// packet's words through GpuDevice::gp0 and a replacement in place of the node's words, so the core and the
// frame record see them as part of the guest's draw list. A replacement or move the node cannot take ends
// the run there.
//
// Tables and nodes are keyed by RAM offset (address & 0x1FFFFC): every segment form of one word is one key.
// Every list is reserved at its capacity at construction, so registration never allocates. A packet is drawn
// once and removed at the start of the next walk, of whichever table (a scope opened after it defers that
// to a walk after the scope's close); replacements and moves act on exactly one walk of their table.
// Registration inside a walk, or past a capacity, is a host programming error and aborts.
//
// One per machine, owned by Core. Main thread only.
#include "psx/platform/blob_codec.h"
#include "psx/present/gp0_primitive_decode.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::gpu {

class GpuDevice;

class HostPackets {
public:
    static constexpr std::uint32_t kPacketCapacity = 32768;
    static constexpr std::uint32_t kWordCapacity = 294912;
    static constexpr std::uint32_t kMoveCapacity = 8192;

    // A packet or a replacement: its words are [offset, offset + count) of the word store.
    struct Packet {
        std::uint32_t table = 0;
        std::uint32_t node = 0;
        std::uint32_t offset = 0;
        std::uint32_t count = 0;
        std::uint32_t site = 0; // written into the place of each placed word when drawn
        bool after = false;     // drawn after the node's own words
        bool done = false;      // packet: drawn by a walk; replacement: consumed by a walk
        friend bool operator==(const Packet&, const Packet&) = default;
    };
    struct Move {
        std::uint32_t table = 0;
        std::uint32_t node = 0;
        std::int32_t dx = 0;
        bool consumed = false;
        friend bool operator==(const Move&, const Move&) = default;
    };
    // What open() hands back to close(): the list sizes and the marks in force before open().
    struct Scope {
        std::uint64_t packets = 0;
        std::uint64_t replacements = 0;
        std::uint64_t moves = 0;
        std::uint64_t words = 0;
        std::uint64_t packetMark = 0;
        std::uint64_t replacementMark = 0;
        std::uint64_t moveMark = 0;
    };

    HostPackets();
    HostPackets(const HostPackets&) = delete;
    HostPackets& operator=(const HostPackets&) = delete;

    static std::uint32_t ramOffset(std::uint32_t address) { return address & 0x1FFFFC; }

    // --- Registration (refused inside a walk) ---
    void insertBefore(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
    void insertAfter(Core& core, std::uint32_t table, std::uint32_t node, PacketView view, std::uint32_t site);
    void insert(Core& core, std::uint32_t table, std::uint32_t node, PacketView view, std::uint32_t site,
                bool after);
    // The walk takes the node's words from the replacement, which must hold as many words as the node (none
    // for an empty node).
    void replace(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
    // The walk adds the node's moves up; a sum other than 0 needs a node with words and no poly-line or cut
    // command among them.
    void moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx);
    // Removes the table's registrations from the scope marks on and compacts the words. Allowed any time.
    void discard(std::uint32_t table);

    // --- Scopes ---
    Scope open();
    void close(const Scope& scope);

    // --- The walk of one table ---
    void beginWalk(std::uint32_t table);
    // Sends the packets registered at the node (before or after its own words) that are not drawn yet.
    // Most walks have none, and every node asks twice: that answer is given here, without a call.
    void draw(GpuDevice& device, std::uint32_t node, bool after) {
        if (valid_ && packetIndex_.empty()) return;
        drawAt(device, node, after);
    }
    void endWalk(Core& core);

    // --- Queries ---
    void select(std::uint32_t table);
    // The words of the latest selected replacement at the node; none when none is selected.
    std::optional<std::span<const std::uint32_t>> replaced(std::uint32_t node) const {
        if (!valid_ || replacementIndex_.empty()) return std::nullopt;
        return replacedAt(node);
    }
    // The sum of the selected moves at the node.
    std::int32_t movedX(std::uint32_t node) const {
        if (!valid_ || selectedMoves_.empty()) return 0;
        return movedAt(node);
    }
    // Position in packetIndex() of the first selected packet not less than (key, after).
    std::size_t first(std::uint32_t key, bool after) const;

    const std::vector<Packet>& packets() const { return packets_; }
    const std::vector<Packet>& replacements() const { return replacements_; }
    const std::vector<Move>& moves() const { return moves_; }
    const std::vector<std::uint32_t>& words() const { return words_; }
    const std::vector<std::optional<GtePlace>>& places() const { return places_; }
    const std::vector<std::uint32_t>& packetIndex() const { return packetIndex_; }
    bool inWalk() const { return inWalk_; }
    std::uint32_t pending() const { return pending_; }

    // --- Stored form ---
    // The lists as a stored form holds them, decoded and checked but not yet in force.
    struct Loaded {
        std::vector<Packet> packets;
        std::vector<Packet> replacements;
        std::vector<std::uint32_t> words;
        std::vector<std::optional<GtePlace>> places;
        std::vector<Move> moves;
    };
    void save(psx::platform::BlobWriter& out) const;
    // Reads and checks a stored form without touching any machine; false with one "host packets: ..."
    // sentence on a bad payload. Every count is checked against its capacity and the bytes left before
    // anything is allocated for it.
    static bool decode(psx::platform::BlobReader& in, Loaded& out, std::string& error);
    // Puts decoded lists in force.
    void adopt(Loaded&& loaded);
    // decode, then adopt: refuses and changes nothing on a bad payload.
    bool load(psx::platform::BlobReader& in, std::string& error);

private:
    void drawAt(GpuDevice& device, std::uint32_t node, bool after);
    std::optional<std::span<const std::uint32_t>> replacedAt(std::uint32_t node) const;
    std::int32_t movedAt(std::uint32_t node) const;
    [[noreturn]] void refuse(Core& core, std::string_view what, std::uint32_t table, std::uint32_t node) const;
    void appendWords(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places);
    void purge();
    void compact();
    void invalidate() { valid_ = false; }

    std::vector<Packet> packets_;
    std::vector<Packet> replacements_;
    std::vector<std::uint32_t> words_;
    std::vector<std::optional<GtePlace>> places_;
    std::vector<Move> moves_;

    std::uint32_t selectedTable_ = 0;
    bool valid_ = false;
    std::vector<std::uint32_t> packetIndex_;
    std::vector<Move> selectedMoves_;
    std::vector<std::uint32_t> replacementIndex_;

    std::uint64_t packetMark_ = 0;
    std::uint64_t replacementMark_ = 0;
    std::uint64_t moveMark_ = 0;
    std::uint32_t pending_ = 0;
    bool inWalk_ = false;
};

} // namespace psx::gpu
