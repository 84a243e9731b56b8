// The ordering-table walk: the cursor with Brent's cycle check, node reading with host replacements and
// moves, slot attribution and the submission into the device.
#include "psx/gpu/ordering_table.h"

#include "psx/core/core.h"
#include "psx/gpu/draw_list_cycle.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/gpu/host_packets.h"
#include "psx/present/gp0_primitive_decode.h"
#include "tallow/log.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace psx::gpu {

namespace {

constexpr std::uint32_t kOtRamKey = 0x1FFFFC;
constexpr std::uint32_t kOtKseg0 = 0x80000000u;

// The RAM word at a key (an address & 0x1FFFFC). DMA reaches main RAM alone and folds its mirrors, and
// a read of RAM has no observer, so the walk reads the words in place instead of through the guest's
// memory map, where each costs an address decode.
std::uint32_t ramWord(const Core& core, std::uint32_t key) {
    std::uint32_t word;
    std::memcpy(&word, core.ram + (key & kOtRamKey), sizeof word);
    return word;
}

// Asks for the next node's header, packet and writer while this node's words are drawn: a table's nodes
// lie anywhere in RAM, and without this each one cost the walk a wait on memory.
void prefetchNode(Core& core, std::uint32_t header) {
    const std::uint32_t next = header & 0xFFFFFF;
    if (next == 0 || next == 0xFFFFFF) return;
    const std::uint32_t key = next & kOtRamKey;
    __builtin_prefetch(core.ram + key);
    __builtin_prefetch(core.ram + ((key + 44) & kOtRamKey));
    __builtin_prefetch(core.ownerLedger.ownerWords() + (((key + 4) >> 2) & (psx::present::OwnerLedger::kRamWords - 1)));
}

// Asks for the places of the next node's first words while this node's words are drawn: the places of a
// table's packets lie anywhere in the 25 MB place table, and without this each packet's lookups waited on
// memory.
void prefetchPlaces(const psx::cpu::VertexPlaces::Stored* table, std::uint32_t header) {
    const std::uint32_t next = header & 0xFFFFFF;
    if (next == 0 || next == 0xFFFFFF) return;
    const auto* const first = reinterpret_cast<const char*>(table + (((next + 4) & kOtRamKey) >> 2));
    for (std::uint32_t line = 0; line < 5; ++line)
        __builtin_prefetch(first + 64 * line);
}

// Refuses a list whose node at `address` was reached again; kept out of the step below.
[[gnu::noinline, gnu::cold]] void refuseLoop(Core& core, std::uint32_t previous, std::uint32_t address,
                                             std::int32_t steps) {
    const std::string detail = fmt::format("node 0x{:08X} links back to it after {} nodes; {}",
                                           previous | kOtKseg0, steps, guestWriterOf(core, previous | kOtKseg0));
    refuseDrawListCycle(core, address | kOtKseg0, "gpu/ordering_table:OrderingTableCursor::advance", detail);
}

// The cursor's step and the node's reading, here in this file's own namespace so that the walk below takes
// them inline: the members are exported, and a position-independent build keeps them out of line, three
// calls per node.
inline bool stepCursor(OrderingTableCursor& c) {
    const std::uint32_t next = c.node.header & 0xFFFFFF;
    if (next == 0 || next == 0xFFFFFF) return false;
    const std::uint32_t previous = c.node.address;
    c.node.address = next & kOtRamKey;
    c.node.header = ramWord(c.core, c.node.address);
    ++c.steps;
    if (c.cycle.loopsAt(c.node.address)) {
        refuseLoop(c.core, previous, c.node.address, c.steps);
        return false;
    }
    return true;
}

// Refuses a host packet that does not fit its node; kept out of the reading below.
[[noreturn, gnu::noinline, gnu::cold]] void refuseReplacement(Core& core, std::uint32_t node, std::uint32_t n,
                                                              std::size_t size) {
    tallow::error("host-packets", "node 0x{:08X} at field {} holds {} word(s) and was replaced by {}", node,
                  displayFieldOf(core), n, size);
    std::abort();
}
[[noreturn, gnu::noinline, gnu::cold]] void refuseMove(Core& core, std::uint32_t node, std::uint32_t n) {
    tallow::error("host-packets",
                  "node 0x{:08X} at field {} was given a move, but its {} word(s) hold a poly-line or a cut "
                  "command",
                  node, displayFieldOf(core), n);
    std::abort();
}
[[noreturn, gnu::noinline, gnu::cold]] void refuseEmptyMove(Core& core, std::uint32_t node, std::int32_t move) {
    tallow::error("host-packets", "node 0x{:08X} at field {} was given a move of {}, but it holds no words", node,
                  displayFieldOf(core), move);
    std::abort();
}

// Inline in the walk's step: a call per node cost the walk as much as reading the node.
[[gnu::always_inline]] inline void readPacket(OrderingTableWalk& w) {
    const std::uint32_t n = w.cursor.node.header >> 24;
    const std::uint32_t node = w.cursor.node.address | kOtKseg0;
    w.move = 0;
    w.wordCount = n;
    w.packet = w.words.data();
    const std::optional<std::span<const std::uint32_t>> r = w.hostPackets.replaced(node);
    if (r && r->size() != n) refuseReplacement(w.core, node, n, r->size());
    const std::int32_t move = w.hostPackets.movedX(node);
    if (n == 0) {
        // The walk's end consumes what was registered at the node: a move of a node that draws nothing would
        // count as used without having done anything.
        if (move != 0) refuseEmptyMove(w.core, node, move);
        return;
    }
    w.move = move;
    if (r) {
        std::copy(r->begin(), r->end(), w.words.begin());
    } else {
        // Most packets are sent from where they lie: nothing a packet sends reaches guest RAM, so its words
        // cannot change under the device. Only one that wraps past the end of RAM, or whose vertices move, is
        // copied.
        const std::uint32_t first = (w.cursor.node.address + 4) & kOtRamKey;
        if (w.move == 0 && first + 4 * n <= kOtRamKey + 4) {
            w.packet = reinterpret_cast<const std::uint32_t*>(w.core.ram + first);
            return;
        }
        for (std::uint32_t i = 0; i < n; ++i)
            w.words[i] = ramWord(w.core, first + 4 * i);
    }
    if (w.move != 0 && !moveVerticesX(std::span<std::uint32_t>(w.words.data(), n), w.move))
        refuseMove(w.core, node, n);
}

inline bool stepWalk(OrderingTableWalk& w) {
    if (!stepCursor(w.cursor)) return false;
    readPacket(w);
    return true;
}

// A packet's places, one per word (null: none), and copies of them for a walk that cannot read the place
// table in place.
using PacketPlaces = std::array<const psx::cpu::NotedPlace*, OrderingTableWalk::kMaxWords>;
using HeldPlaces = std::array<psx::cpu::NotedPlace, OrderingTableWalk::kMaxWords>;

// Points `places[k]` at the place of the current packet's word k, null for a word without one; false when
// no word has one. Most words (commands, colours, texture words) have none, which the presence bits of up to
// 64 words at a time tell without a lookup; a placed word's place is handed on where it lies in the table,
// which nothing changes while the packet is drawn, instead of as a copy, unless the table cannot be read in
// place: then it is copied into `held`.
[[gnu::always_inline]] inline bool lookUpPlaces(psx::cpu::VertexPlaces& vertexPlaces,
                                                const OrderingTableWalk& walk, PacketPlaces& places,
                                                std::unique_ptr<HeldPlaces>& held) {
    const std::uint8_t* const presence = vertexPlaces.presenceBytes();
    const psx::cpu::VertexPlaces::Stored* const table = vertexPlaces.inlineNoteTable();
    const std::uint32_t n = walk.wordCount;
    const std::uint32_t* const words = walk.packetWords().data();
    const std::uint32_t first = (walk.cursor.node.address + 4) & kOtRamKey;
    std::fill_n(places.begin(), n, nullptr);
    bool placed = false;
    for (std::uint32_t i = 0; i < n;) {
        // The words from slot on to the end of its presence word (the RAM's slots wrap with the RAM).
        const std::uint32_t slot = ((first >> 2) + i) & (psx::cpu::VertexPlaces::kRamSlots - 1);
        const std::uint32_t shift = slot & 63;
        const std::uint32_t take = std::min(64 - shift, n - i);
        std::uint64_t bits;
        std::memcpy(&bits, presence + (slot >> 6) * sizeof bits, sizeof bits);
        bits >>= shift;
        if (take < 64) bits &= (std::uint64_t{1} << take) - 1;
        for (; bits != 0; bits &= bits - 1) {
            const auto j = static_cast<std::uint32_t>(__builtin_ctzll(bits));
            const std::uint32_t k = i + j;
            if (table != nullptr) {
                const psx::cpu::VertexPlaces::Stored& stored = table[slot + j];
                if (stored.value != words[k]) continue;
                places[k] = &stored.place;
            } else {
                const std::optional<psx::cpu::NotedPlace> p =
                    vertexPlaces.at(((first + 4 * k) & kOtRamKey) | kOtKseg0, words[k]);
                if (!p) continue;
                if (!held) held = std::make_unique<HeldPlaces>();
                (*held)[k] = *p;
                places[k] = &(*held)[k];
            }
            placed = true;
        }
        i += take;
    }
    return placed;
}

} // namespace

// --- Cursor -------------------------------------------------------------------------------------------------

OrderingTableCursor::OrderingTableCursor(Core& core_, std::uint32_t address)
    : core(core_), node{address & kOtRamKey, ramWord(core_, address)}, cycle(node.address) {
}

bool OrderingTableCursor::advance() {
    return stepCursor(*this);
}

// --- Walk ---------------------------------------------------------------------------------------------------

OrderingTableWalk::OrderingTableWalk(Core& core_, std::uint32_t address)
    : core(core_), hostPackets(core_.hostPackets()), cursor(core_, address) {
    hostPackets.select(address);
    readNode();
}

bool OrderingTableWalk::advance() {
    return stepWalk(*this);
}

void OrderingTableWalk::readNode() {
    readPacket(*this);
}

// --- Named tables -------------------------------------------------------------------------------------------

void OtTables::name(std::uint16_t table, std::uint32_t base, std::uint32_t count, std::uint32_t stride,
                    OtWalk walk) {
    const Area area{table, base & kOtRamKey, count, stride, walk};
    for (Area& a : areas_) {
        if (a.base == area.base) {
            a = area;
            return;
        }
    }
    areas_.push_back(area);
}

void OtTables::assign(std::uint32_t address, OtSlot slot) {
    assigned_.push_back({address & kOtRamKey, static_cast<std::uint32_t>(assigned_.size()), slot});
    inWalk_ = false;
}

void OtTables::placeEmpty(OtSlot slot, std::uint32_t address) {
    empty_.push_back({address & kOtRamKey, 0, slot});
}

std::optional<OtSlot> OtTables::emptyAfter(std::uint32_t address) const {
    const std::uint32_t key = address & kOtRamKey;
    for (const Assigned& e : empty_)
        if (e.address == key) return e.slot;
    return std::nullopt;
}

std::optional<OtSlot> OtTables::slotOf(std::uint32_t address) const {
    const std::uint32_t a = address & kOtRamKey;
    for (const Area& area : areas_) {
        if (area.stride == 0 || a < area.base) continue;
        const std::uint64_t offset = a - area.base;
        if (offset >= std::uint64_t{area.count} * area.stride || offset % area.stride != 0) continue;
        return OtSlot{area.table, static_cast<std::uint32_t>(offset / area.stride)};
    }
    return std::nullopt;
}

std::optional<OtSlot> OtTables::assigned(std::uint32_t address) const {
    if (!inWalk_) {
        tallow::error("ot", "an assigned bucket was asked for outside a walk");
        std::abort();
    }
    const std::uint32_t key = address & kOtRamKey;
    const auto it = std::upper_bound(assigned_.begin(), assigned_.end(), key,
                                     [](std::uint32_t k, const Assigned& e) { return k < e.address; });
    if (it == assigned_.begin() || std::prev(it)->address != key) return std::nullopt;
    return std::prev(it)->slot;
}

bool OtTables::descending(std::uint16_t table) const {
    for (const Area& area : areas_)
        if (area.table == table) return area.walk == OtWalk::descending;
    return true;
}

void OtTables::beginWalk() {
    std::sort(assigned_.begin(), assigned_.end(), [](const Assigned& a, const Assigned& b) {
        return a.address != b.address ? a.address < b.address : a.sequence < b.sequence;
    });
    inWalk_ = true;
}

void OtTables::endWalk() {
    assigned_.clear();
    empty_.clear();
    inWalk_ = true;
}

void OtTables::clear() {
    areas_.clear();
    endWalk();
}

// --- Submission ---------------------------------------------------------------------------------------------

namespace {

// The packet's words with its places, looked up before any word is sent: the place table is 25 MB, and
// lookups made one per word, between the core's drawing, each waited on memory alone.
[[gnu::always_inline]] inline void sendPlaced(Core& core, GpuDevice& gpu, const OrderingTableWalk& walk,
                                              const Gp0Origin& origin, PacketPlaces& places,
                                              std::unique_ptr<HeldPlaces>& held) {
    const bool placed = lookUpPlaces(core.vertexPlaces, walk, places, held);
    gpu.gp0Packet(walk.packetWords(), origin, placed ? places.data() : nullptr);
}
[[gnu::noinline]] void sendPlacedApart(Core& core, GpuDevice& gpu, const OrderingTableWalk& walk,
                                       const Gp0Origin& origin, PacketPlaces& places,
                                       std::unique_ptr<HeldPlaces>& held) {
    sendPlaced(core, gpu, walk, origin, places, held);
}

// The walk, in one body for a machine whose place tables exist as it starts and one for a machine whose do
// not: the second keeps the lookups out of its step. Each still asks at every packet, as the first did.
template <bool kPlaced>
void walkTable(Core& core, GpuDevice& gpu, std::uint32_t address) {
    HostPackets& packets = core.hostPackets();
    OtTables& tables = core.otTables();
    packets.beginWalk(address);
    OrderingTableWalk walk(core, address);
    gpu.noteDrawEntry(static_cast<std::uint32_t>(displayFieldOf(core)));
    tables.beginWalk();
    gpu.enterSlot(std::nullopt, true);
    gpu.beginChain((address & kOtRamKey) | kOtKseg0);
    PacketPlaces places;
    std::unique_ptr<HeldPlaces> held;
    // The place table as the walk starts: what the prefetch asks for (a hint only; the lookups ask again).
    const psx::cpu::VertexPlaces::Stored* const placeTable =
        kPlaced ? core.vertexPlaces.inlineNoteTable() : nullptr;
    for (;;) {
        const std::uint32_t nodeAddress = walk.cursor.node.address;
        const std::uint32_t node = nodeAddress | kOtKseg0;
        prefetchNode(core, walk.cursor.node.header);
        if (kPlaced && placeTable != nullptr) prefetchPlaces(placeTable, walk.cursor.node.header);
        showIfDue(core);
        packets.draw(gpu, node, false);
        // Nothing a node's words reach names tables, so its two slot tests share one look.
        const bool slots = tables.anySlots();
        if (slots) {
            std::optional<OtSlot> slot = tables.slotOf(nodeAddress);
            if (!slot && walk.wordCount != 0) slot = tables.assigned(nodeAddress);
            if (slot) gpu.enterSlot(slot, tables.descending(slot->table));
        }
        if (walk.wordCount != 0) {
            const std::uint32_t writer = core.ownerLedger.ownerOf(nodeAddress + 4);
            const Gp0Origin origin{((nodeAddress + 4) & kOtRamKey) | kOtKseg0, node, writer, std::nullopt};
            if (!core.vertexPlaces.tablesExist())
                gpu.gp0Packet(walk.packetWords(), origin);
            else if constexpr (kPlaced)
                sendPlaced(core, gpu, walk, origin, places, held);
            else
                sendPlacedApart(core, gpu, walk, origin, places, held);
        }
        packets.draw(gpu, node, true);
        if (slots) {
            if (const std::optional<OtSlot> empty = tables.emptyAfter(nodeAddress))
                gpu.enterSlot(empty, tables.descending(empty->table));
        }
        if (!stepWalk(walk)) break;
    }
    gpu.endChain();
    gpu.enterSlot(std::nullopt, true);
    tables.endWalk();
    packets.endWalk(core);
}

} // namespace

void submitOrderingTable(Core& core, GpuDevice& gpu, std::uint32_t address) {
    if (core.vertexPlaces.tablesExist())
        walkTable<true>(core, gpu, address);
    else
        walkTable<false>(core, gpu, address);
}

} // namespace psx::gpu
