#pragma once
// The runtime's walk of a guest ordering table: the guest builds a linked list of packets in RAM and starts
// DMA channel 2 in linked-list mode; the walk reads each node, refuses a list that loops (Brent's method: one
// compare per node and no memory), gives a due present its chance to run, splices in the host packets the
// title registered, tells the frame record which ordering-table slot each node belongs to and sends every
// packet, after host replacements and moves, to GpuDevice::gp0Packet with its origin.
//
// OtTables names guest ordering-table regions so that recorded drawing can be attributed to a slot; a title
// that names none gets only the empty slot at the start and end of each walk.
//
// Game thread only. A present run from inside the walk runs on the same thread, between two packets.
#include "psx/gpu/draw_list_cycle.h"
#include "psx/present/frame_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class Core;

namespace psx::gpu {

class GpuDevice;
class HostPackets;
using psx::present::OtSlot;

struct OtNode {
    std::uint32_t address = 0; // guest address & 0x1FFFFC
    std::uint32_t header = 0;  // bits 24-31: packet words after the header; bits 0-23: the next node
};

// A position in a guest list, with cycle detection.
class OrderingTableCursor {
public:
    OrderingTableCursor(Core& core, std::uint32_t address);
    // Moves to the next node; false at the end of the list and when the list loops (the renderer is then
    // latched off).
    bool advance();

    Core& core;
    OtNode node;
    std::int32_t steps = 1;
    ListCycleCheck cycle;
};

// A read-only walk of one table: the node's packet words after replacement and move.
class OrderingTableWalk {
public:
    static constexpr std::uint32_t kMaxWords = 255;

    // Selects the host packets of the table at `address` and reads the first node.
    OrderingTableWalk(Core& core, std::uint32_t address);
    bool advance();
    void readNode();

    std::span<const std::uint32_t> packetWords() const { return {packet, wordCount}; }

    Core& core;
    HostPackets& hostPackets;
    OrderingTableCursor cursor;
    std::array<std::uint32_t, kMaxWords> words{};
    // The node's packet words: in guest RAM itself when they need no replacement or move and do not wrap at
    // its end, else in `words`.
    const std::uint32_t* packet = words.data();
    std::uint32_t wordCount = 0;
    std::int32_t move = 0;
};

enum class OtWalk : std::uint8_t { descending = 0, ascending = 1 };

class OtTables {
public:
    struct Area {
        std::uint16_t table = 0;
        std::uint32_t base = 0; // & 0x1FFFFC
        std::uint32_t count = 0;
        std::uint32_t stride = 0;
        OtWalk walk = OtWalk::descending;
    };
    struct Assigned {
        std::uint32_t address = 0; // & 0x1FFFFC
        std::uint32_t sequence = 0;
        OtSlot slot;
    };

    // Adds an area, or overwrites the one with the same base.
    void name(std::uint16_t table, std::uint32_t base, std::uint32_t count, std::uint32_t stride, OtWalk walk);
    void assign(std::uint32_t address, OtSlot slot);
    void placeEmpty(OtSlot slot, std::uint32_t address);
    std::optional<OtSlot> emptyAfter(std::uint32_t address) const;
    std::optional<OtSlot> slotOf(std::uint32_t address) const;
    // The last assignment of the address; only while the assignments are sorted, from beginWalk, endWalk or
    // clear until the next assign (aborts otherwise).
    std::optional<OtSlot> assigned(std::uint32_t address) const;
    bool descending(std::uint16_t table) const;
    void beginWalk();
    void endWalk();
    void clear();

    const std::vector<Area>& areas() const { return areas_; }
    // Whether any node has a slot at all: most walks name none, and their nodes skip the three lookups.
    bool anySlots() const { return !areas_.empty() || !assigned_.empty() || !empty_.empty(); }

private:
    std::vector<Area> areas_;
    std::vector<Assigned> assigned_;
    std::vector<Assigned> empty_;
    bool inWalk_ = true; // the assigned list is sorted for lookups
};

// The walk of the ordering table at `address` into the device.
void submitOrderingTable(Core& core, GpuDevice& gpu, std::uint32_t address);

} // namespace psx::gpu
