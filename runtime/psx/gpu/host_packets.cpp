// Host packets: registration, scopes, the per-table selection, the walk's side, compaction and the stored
// form.
#include "psx/gpu/host_packets.h"

#include "psx/core/core.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "tallow/log.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace psx::gpu {

namespace {

// Holds packets, replacements and x moves that the host registers against a node of a guest
// ordering table, and sends the inserted packets to the GpuDevice while that table is walked.
// Packets and replacements share one word store, words_, with places_ running parallel to it; an
// entry names its words by offset and count. A walk goes from beginWalk through drawAt at its
// nodes to endWalk, and used entries stay marked in the lists until a later beginWalk purges them.
// Lookups go through sorted selections that select builds for one table, and changes to the lists
// invalidate these.
constexpr const char* kChannel = "host-packets";

// Removes the entries from `mark` on that `drop` selects, keeping the order of the rest.
template <typename T, typename Drop>
void eraseFrom(std::vector<T>& list, std::uint64_t mark, Drop drop) {
    // The clamp keeps the iterator inside the list when the mark lies past its end: mark 5 in a
    // list of 3 selects nothing.
    const auto from = list.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(mark, list.size()));
    // Keeping the order matters beyond drawing: compact relies on packets and replacements being
    // ascending by word offset.
    list.erase(std::remove_if(from, list.end(), drop), list.end());
}

// An entry's words start at or past `previousEnd` (the end of the entry before it in word-store order).
bool startsAfter(const HostPackets::Packet& p, std::uint64_t previousEnd) {
    // Touching is allowed: an entry that ends at 12 may be followed by one that starts at 12.
    return std::uint64_t{p.offset} >= previousEnd;
}

} // namespace

// Reserves everything up front. The capacity checks in insert, replace and moveX keep the lists
// within these sizes, and a selection can't hold more entries than the list it is drawn from.
HostPackets::HostPackets() {
    packets_.reserve(kPacketCapacity);
    replacements_.reserve(kPacketCapacity);
    words_.reserve(kWordCapacity);
    places_.reserve(kWordCapacity);
    moves_.reserve(kMoveCapacity);
    packetIndex_.reserve(kPacketCapacity);
    replacementIndex_.reserve(kPacketCapacity);
    selectedMoves_.reserve(kMoveCapacity);
}

// --- Registration ----------------------------------------------------------------------------------------

void HostPackets::refuse(Core& core, std::string_view what, std::uint32_t table, std::uint32_t node) const {
    tallow::error(kChannel,
                  "{} node 0x{:08X} of table 0x{:08X} refused at field {}: {} of {} packets, {} of {} "
                  "replacements, {} of {} words and {} of {} moves held{}",
                  what, node, table, displayFieldOf(core), packets_.size(), kPacketCapacity,
                  replacements_.size(), kPacketCapacity, words_.size(), kWordCapacity, moves_.size(),
                  kMoveCapacity, inWalk_ ? ", inside a walk" : "");
    // Callers rely on this call not returning: they go on to store the entry without testing
    // anything again.
    std::abort();
}

void HostPackets::appendWords(std::span<const std::uint32_t> words,
                              std::span<const std::optional<GtePlace>> places) {
    words_.insert(words_.end(), words.begin(), words.end());
    // Places count only when there is one per word. Otherwise the resize below gives each new word
    // an empty place, so 4 words with no places still add 4 slots and places_ keeps the length of
    // words_.
    if (places.size() == words.size()) places_.insert(places_.end(), places.begin(), places.end());
    places_.resize(words_.size());
}

void HostPackets::insertBefore(Core& core, std::uint32_t table, std::uint32_t node,
                               std::span<const std::uint32_t> words) {
    // With no places given, drawAt sends these words with an origin that has no place either, and
    // the site 0 is not used.
    insert(core, table, node, PacketView{words, {}}, 0, false);
}

void HostPackets::insertAfter(Core& core, std::uint32_t table, std::uint32_t node, PacketView view,
                              std::uint32_t site) {
    insert(core, table, node, view, site, true);
}

void HostPackets::insert(Core& core, std::uint32_t table, std::uint32_t node, PacketView view,
                         std::uint32_t site, bool after) {
    // 64 bits wide, so that the sum in the capacity check can't wrap.
    const std::uint64_t count = view.words.size();
    // Tested before anything is stored. A walk refuses new packets because beginWalk has already
    // counted the ones it must draw. Filling a store exactly to its capacity is still accepted.
    if (inWalk_ || packets_.size() >= kPacketCapacity || words_.size() + count > kWordCapacity)
        refuse(core, fmt::format("insert of {} word(s) {}", count, after ? "after" : "before"), table, node);
    // The offset is the length of words_ before the new words go in, so this push has to come
    // before appendWords. Adding at the end also keeps the list ascending by offset.
    packets_.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words_.size()),
                        static_cast<std::uint32_t>(count), site, after, false});
    appendWords(view.words, view.places);
    invalidate();
}

// An earlier replacement of the same node is not removed. Both stay stored and both take up words,
// but select sorts the later one first and replacedAt finds that one.
void HostPackets::replace(Core& core, std::uint32_t table, std::uint32_t node,
                          std::span<const std::uint32_t> words) {
    const std::uint64_t count = words.size();
    if (inWalk_ || replacements_.size() >= kPacketCapacity || words_.size() + count > kWordCapacity)
        refuse(core, fmt::format("replacement by {} word(s) of", count), table, node);
    replacements_.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words_.size()),
                             static_cast<std::uint32_t>(count), 0, false, false});
    appendWords(words, {});
    invalidate();
}

void HostPackets::moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx) {
    if (inWalk_ || moves_.size() >= kMoveCapacity) refuse(core, fmt::format("move by {} of", dx), table, node);
    // Each call adds an entry of its own, even for a node that has one, and movedAt sums them.
    // Moves own no words, so the word store is not touched.
    moves_.push_back({ramOffset(table), ramOffset(node), dx, false});
    invalidate();
}

// Drops the table's entries from the marks on, which are those of the innermost open scope;
// entries registered before that scope stay. The words are given back by the compaction at the
// end, which also invalidates the selection.
void HostPackets::discard(std::uint32_t table) {
    const std::uint32_t key = ramOffset(table);
    eraseFrom(packets_, packetMark_, [key](const Packet& p) { return p.table == key; });
    eraseFrom(replacements_, replacementMark_, [key](const Packet& p) { return p.table == key; });
    eraseFrom(moves_, moveMark_, [key](const Move& m) { return m.table == key; });
    compact();
}

// --- Scopes ------------------------------------------------------------------------------------------------

HostPackets::Scope HostPackets::open() {
    // Takes the current list lengths, for close to cut back to, and the marks of the enclosing
    // scope, for close to put back.
    const Scope scope{packets_.size(), replacements_.size(), moves_.size(), words_.size(),
                      packetMark_,     replacementMark_,     moveMark_};
    // Moving the marks to the ends hides the entries held so far from select, discard and purge
    // without removing them. With 3 packets held the mark becomes 3, and only packets from
    // position 3 on are selected until close.
    packetMark_ = packets_.size();
    replacementMark_ = replacements_.size();
    moveMark_ = moves_.size();
    invalidate();
    return scope;
}

void HostPackets::close(const Scope& scope) {
    // A compaction since open() may have moved words down; nothing is ever grown back.
    packets_.resize(std::min<std::uint64_t>(scope.packets, packets_.size()));
    replacements_.resize(std::min<std::uint64_t>(scope.replacements, replacements_.size()));
    moves_.resize(std::min<std::uint64_t>(scope.moves, moves_.size()));
    // Entries from before the scope have their words below this length, since compaction only
    // moves words down. If it did move them, some words of dropped entries may remain here; no
    // entry refers to them and the next compact removes them.
    words_.resize(std::min<std::uint64_t>(scope.words, words_.size()));
    places_.resize(words_.size());
    // Scopes must close in the reverse order of opening, because each one holds the marks of the
    // scope around it.
    packetMark_ = scope.packetMark;
    replacementMark_ = scope.replacementMark;
    moveMark_ = scope.moveMark;
    invalidate();
}

// --- Selection -----------------------------------------------------------------------------------------------

void HostPackets::select(std::uint32_t table) {
    const std::uint32_t key = ramOffset(table);
    // A selection already built for this table is reused until something invalidates it.
    if (valid_ && selectedTable_ == key) return;
    selectedTable_ = key;
    valid_ = true;

    packetIndex_.clear();
    for (std::uint64_t i = packetMark_; i < packets_.size(); ++i)
        if (packets_[i].table == key) packetIndex_.push_back(static_cast<std::uint32_t>(i));
    // Sorts by node, then packets before the node ahead of those after it (false sorts below
    // true). The stable sort leaves packets of the same node and side in registration order, which
    // is the order drawAt sends them in. For example, positions 0 (node 8, after), 1 (node 4,
    // before) and 2 (node 8, before) become 1, 2, 0.
    std::stable_sort(packetIndex_.begin(), packetIndex_.end(), [this](std::uint32_t a, std::uint32_t b) {
        const Packet& pa = packets_[a];
        const Packet& pb = packets_[b];
        if (pa.node != pb.node) return pa.node < pb.node;
        return pa.after < pb.after;
    });

    selectedMoves_.clear();
    // Moves are copied, not indexed, so the consumed flags that endWalk sets in moves_ don't show
    // in this selection.
    for (std::uint64_t i = moveMark_; i < moves_.size(); ++i)
        if (moves_[i].table == key) selectedMoves_.push_back(moves_[i]);
    std::stable_sort(selectedMoves_.begin(), selectedMoves_.end(),
                     [](const Move& a, const Move& b) { return a.node < b.node; });

    replacementIndex_.clear();
    for (std::uint64_t i = replacementMark_; i < replacements_.size(); ++i)
        if (replacements_[i].table == key) replacementIndex_.push_back(static_cast<std::uint32_t>(i));
    // Positions are unique, so this order has no ties and needs no stable sort. Replacements at
    // positions 1 and 4 for one node come out as 4, 1, and a search by node lands on 4.
    std::sort(replacementIndex_.begin(), replacementIndex_.end(), [this](std::uint32_t a, std::uint32_t b) {
        if (replacements_[a].node != replacements_[b].node) return replacements_[a].node < replacements_[b].node;
        return a > b; // the latest registration first
    });
}

// Binary search for the first packet not below (key, after), so the comparison must follow the
// same order as the sort in select. The result may be the end, or a packet of another node or side
// when nothing matches; drawAt checks for both.
std::size_t HostPackets::first(std::uint32_t key, bool after) const {
    const auto it = std::lower_bound(packetIndex_.begin(), packetIndex_.end(), key,
                                     [this, after](std::uint32_t position, std::uint32_t k) {
                                         const Packet& p = packets_[position];
                                         if (p.node != k) return p.node < k;
                                         return p.after < after;
                                     });
    return static_cast<std::size_t>(it - packetIndex_.begin());
}

std::optional<std::span<const std::uint32_t>> HostPackets::replacedAt(std::uint32_t node) const {
    const std::uint32_t key = ramOffset(node);
    // Needs a selection made for the table beforehand, since this method doesn't build one.
    // Comparing by node alone finds the first of several equal nodes, which is the latest
    // registration.
    const auto it = std::lower_bound(
        replacementIndex_.begin(), replacementIndex_.end(), key,
        [this](std::uint32_t position, std::uint32_t k) { return replacements_[position].node < k; });
    if (it == replacementIndex_.end() || replacements_[*it].node != key) return std::nullopt;
    const Packet& r = replacements_[*it];
    // The span points straight into words_, so it holds only until the store is next changed or
    // compacted. A replacement by zero words gives an empty span, which is different from the
    // nullopt of a node without a replacement.
    return std::span<const std::uint32_t>(words_.data() + r.offset, r.count);
}

std::int32_t HostPackets::movedAt(std::uint32_t node) const {
    const std::uint32_t key = ramOffset(node);
    auto it = std::lower_bound(selectedMoves_.begin(), selectedMoves_.end(), key,
                               [](const Move& m, std::uint32_t k) { return m.node < k; });
    std::uint32_t sum = 0; // moves add up with the console's wrapping arithmetic
    // Unsigned addition wraps where signed addition would be undefined. Moves of 5 and -8 add as 5
    // + 0xFFFFFFF8 = 0xFFFFFFFD, which converts back to -3. A node without moves gives 0.
    for (; it != selectedMoves_.end() && it->node == key; ++it)
        sum += static_cast<std::uint32_t>(it->dx);
    return static_cast<std::int32_t>(sum);
}

// --- The walk's side -------------------------------------------------------------------------------------

void HostPackets::purge() {
    // Removes what earlier walks used up, for whichever table, from the marks on. The words of the
    // removed entries stay in the store until compact runs, so the caller must follow up with it.
    eraseFrom(packets_, packetMark_, [](const Packet& p) { return p.done; });
    eraseFrom(replacements_, replacementMark_, [](const Packet& p) { return p.done; });
    eraseFrom(moves_, moveMark_, [](const Move& m) { return m.consumed; });
}

void HostPackets::beginWalk(std::uint32_t table) {
    purge();
    compact();
    select(table);
    // The selection has to be made after compact, which invalidates it. The purge has taken out
    // the finished packets of this scope, so its size is the number of packets that drawAt still
    // has to send before endWalk.
    pending_ = static_cast<std::uint32_t>(packetIndex_.size());
    // From here to endWalk insert, replace and moveX abort through refuse.
    inWalk_ = true;
}

void HostPackets::drawAt(GpuDevice& device, std::uint32_t node, bool after) {
    // A discard from inside the walk (a present runs there) leaves the selection to be rebuilt.
    if (!valid_) select(selectedTable_);
    if (packetIndex_.empty()) return;
    const std::uint32_t key = ramOffset(node);
    // The selection is sorted, so the packets for this node and side are adjacent and the first
    // one that differs ends the loop.
    for (std::size_t i = first(key, after); i < packetIndex_.size(); ++i) {
        Packet& p = packets_[packetIndex_[i]];
        if (p.node != key || p.after != after) break;
        // A node and side entered a second time in the same walk doesn't send its packets again.
        if (p.done) continue;
        for (std::uint32_t w = 0; w < p.count; ++w) {
            // These words were not fetched from guest RAM, so the address is 0, where dma2Block
            // gives the word's own address; the node ties them to the walk.
            Gp0Origin origin{0, node, 0, std::nullopt};
            // places_ is indexed like words_. The site given at registration travels inside the
            // place, so a word without a place doesn't carry it.
            if (const std::optional<GtePlace>& place = places_[p.offset + w])
                origin.place = psx::cpu::NotedPlace{place->x, place->y, place->z, place->w, place->tag, p.site, {}};
            device.gp0(words_[p.offset + w], origin);
        }
        p.done = true;
        // A state loaded during the walk may hold packets its start did not count: the count stops at 0
        // rather than wrapping.
        if (pending_ > 0) --pending_;
    }
}

void HostPackets::endWalk(Core& core) {
    inWalk_ = false;
    const std::uint32_t key = selectedTable_;
    // A packet left over means that the walk never asked for its node and side, so it was not
    // drawn. That ends the program, and the message names the first such packet in registration
    // order.
    if (pending_ != 0) {
        std::uint32_t node = 0;
        for (const Packet& p : packets_) {
            if (p.table == key && !p.done) {
                node = p.node;
                break;
            }
        }
        tallow::error(kChannel,
                      "the walk from 0x{:08X} at field {} never entered node 0x{:08X}: {} packet(s) inserted "
                      "before nodes off its chain",
                      0x80000000u | key, displayFieldOf(core), 0x80000000u | node, pending_);
        std::abort();
    }
    // Moves and replacements are marked used whether or not the walk met their node, so one
    // registered for a node off the chain passes without an error, unlike a packet. The marked
    // entries stay in the lists until a purge.
    for (Move& m : moves_)
        if (m.table == key) m.consumed = true;
    for (Packet& r : replacements_)
        if (r.table == key) r.done = true;
}

void HostPackets::compact() {
    // Closes the gaps in the word store by taking the entries of both lists in ascending offset
    // and moving each one's words down to the running end. With a replacement at offset 0 (3
    // words) and a packet at offset 4 (2 words), the first stays, the packet moves to offset 3,
    // and the store shrinks to 5 words.
    std::uint64_t running = 0;
    std::size_t p = 0;
    std::size_t r = 0;
    while (p < packets_.size() || r < replacements_.size()) {
        // Both lists are ascending by themselves, so comparing their front entries is enough to
        // visit all words in store order. Taken out of order, a move could overwrite words that
        // have not been copied yet.
        const bool takeReplacement =
            r < replacements_.size() && (p == packets_.size() || replacements_[r].offset <= packets_[p].offset);
        Packet& entry = takeReplacement ? replacements_[r++] : packets_[p++];
        // An entry that has to move goes to a lower offset, so the forward copy is correct even
        // where source and destination overlap. Words and places move together to stay parallel.
        if (entry.offset != running) {
            std::copy_n(words_.begin() + entry.offset, entry.count, words_.begin() + static_cast<std::ptrdiff_t>(running));
            std::copy_n(places_.begin() + entry.offset, entry.count,
                        places_.begin() + static_cast<std::ptrdiff_t>(running));
            entry.offset = static_cast<std::uint32_t>(running);
        }
        running += entry.count;
    }
    words_.resize(running);
    places_.resize(running);
    // Callers that erased entries rely on this call too: positions in the old selection no longer
    // match the lists.
    invalidate();
}

// --- Stored form ---------------------------------------------------------------------------------------------

namespace {

// The field order here and in loadPackets must agree. Offsets are written unchanged, so they are
// valid only with the word store that save writes after both lists.
void savePackets(psx::platform::BlobWriter& out, const std::vector<HostPackets::Packet>& list) {
    out.u32(static_cast<std::uint32_t>(list.size()));
    for (const HostPackets::Packet& p : list) {
        out.u32(p.table);
        out.u32(p.node);
        out.u32(p.offset);
        out.u32(p.count);
        out.u32(p.site);
        out.u8(p.after ? 1 : 0);
        out.u8(p.done ? 1 : 0);
    }
}

// Stored sizes: a packet record, a word without its place (the least a word takes), a move.
constexpr std::uint64_t kPacketBytes = 22;
// 4 bytes for the word and 1 for the flag; a place adds five 32-bit fields, which makes 25.
constexpr std::uint64_t kWordBytes = 5;
// Three 32-bit fields and a flag byte.
constexpr std::uint64_t kMoveBytes = 13;

bool fits(const psx::platform::BlobReader& in, std::uint64_t count, std::uint64_t each) {
    // The counts come from 32-bit fields and the record sizes are small, so the 64-bit product
    // can't wrap. Three packets need 66 bytes: with 60 left they are turned down before any memory
    // is reserved for them.
    return in.ok() && count * each <= in.size() - in.position();
}

// False with the error set when the count passes the capacity or the bytes left; records are read only
// under both.
bool loadPackets(psx::platform::BlobReader& in, std::vector<HostPackets::Packet>& list, std::string& error) {
    const std::uint32_t count = in.u32();
    if (count > HostPackets::kPacketCapacity) {
        error = fmt::format("host packets: more than the {} packets or replacements held",
                            HostPackets::kPacketCapacity);
        return false;
    }
    if (!fits(in, count, kPacketBytes)) {
        error = "host packets: the stream ends early";
        return false;
    }
    list.reserve(count);
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        HostPackets::Packet p;
        p.table = in.u32();
        p.node = in.u32();
        p.offset = in.u32();
        p.count = in.u32();
        p.site = in.u32();
        p.after = in.u8() != 0;
        p.done = in.u8() != 0;
        list.push_back(p);
    }
    return true;
}

} // namespace

// Writes the lists whole, entries outside the current scope and entries already used included. The
// marks, the selection and the walk's progress are not written.
void HostPackets::save(psx::platform::BlobWriter& out) const {
    savePackets(out, packets_);
    savePackets(out, replacements_);
    out.u32(static_cast<std::uint32_t>(words_.size()));
    for (std::size_t i = 0; i < words_.size(); ++i) {
        out.u32(words_[i]);
        const std::optional<GtePlace>& place = places_[i];
        out.u8(place ? 1 : 0);
        if (place) {
            // Floats are stored as their bit patterns, so they come back exactly.
            out.u32(std::bit_cast<std::uint32_t>(place->x));
            out.u32(std::bit_cast<std::uint32_t>(place->y));
            out.u32(std::bit_cast<std::uint32_t>(place->z));
            out.u32(std::bit_cast<std::uint32_t>(place->w));
            out.u32(place->tag);
        }
    }
    out.u32(static_cast<std::uint32_t>(moves_.size()));
    for (const Move& m : moves_) {
        out.u32(m.table);
        out.u32(m.node);
        out.u32(static_cast<std::uint32_t>(m.dx));
        out.u8(m.consumed ? 1 : 0);
    }
}

// Reads and checks a whole stream into out without touching the live lists. After a failure out
// may be partly filled and must not be adopted.
bool HostPackets::decode(psx::platform::BlobReader& in, Loaded& out, std::string& error) {
    constexpr const char* kEndsEarly = "host packets: the stream ends early";
    std::vector<Packet>& packets = out.packets;
    std::vector<Packet>& replacements = out.replacements;
    std::vector<std::uint32_t>& words = out.words;
    std::vector<std::optional<GtePlace>>& places = out.places;
    std::vector<Move>& moves = out.moves;
    out = Loaded{};
    if (!loadPackets(in, packets, error) || !loadPackets(in, replacements, error)) return false;
    const std::uint32_t wordCount = in.u32();
    if (wordCount > kWordCapacity) {
        error = fmt::format("host packets: more than the {} words held", kWordCapacity);
        return false;
    }
    if (!fits(in, wordCount, kWordBytes)) {
        error = kEndsEarly;
        return false;
    }
    words.reserve(wordCount);
    places.reserve(wordCount);
    for (std::uint32_t i = 0; i < wordCount && in.ok(); ++i) {
        words.push_back(in.u32());
        if (in.u8() != 0) {
            GtePlace place;
            place.x = std::bit_cast<float>(in.u32());
            place.y = std::bit_cast<float>(in.u32());
            place.z = std::bit_cast<float>(in.u32());
            place.w = std::bit_cast<float>(in.u32());
            place.tag = in.u32();
            places.emplace_back(place);
        } else {
            // A word without a place still gets an empty slot, which keeps places as long as
            // words.
            places.emplace_back();
        }
    }
    const std::uint32_t moveCount = in.u32();
    if (in.ok() && moveCount > kMoveCapacity) {
        error = fmt::format("host packets: more than the {} moves held", kMoveCapacity);
        return false;
    }
    if (!fits(in, moveCount, kMoveBytes)) {
        error = kEndsEarly;
        return false;
    }
    moves.reserve(moveCount);
    for (std::uint32_t i = 0; i < moveCount && in.ok(); ++i) {
        Move m;
        m.table = in.u32();
        m.node = in.u32();
        m.dx = static_cast<std::int32_t>(in.u32());
        m.consumed = in.u8() != 0;
        moves.push_back(m);
    }
    // The size check on the words counted only 5 bytes each, so words with places can run past the
    // end of the stream during the loop. This has to come before the checks below, which would
    // otherwise judge values that were never read.
    if (!in.ok()) {
        error = kEndsEarly;
        return false;
    }
    for (const std::vector<Packet>* list : {&packets, &replacements}) {
        for (const Packet& p : *list) {
            // The sum is taken in 64 bits: offset 0xFFFFFFFF with count 2 would wrap to 1 in 32
            // bits and pass.
            if (std::uint64_t{p.offset} + p.count > wordCount) {
                error = fmt::format("host packets: a packet at node 0x{:08X} reaches past the {} words",
                                    0x80000000u | ramOffset(p.node), wordCount);
                return false;
            }
        }
    }
    // Compaction moves each entry's words down in word-store order, so the entries of each list must be
    // ascending and disjoint, and so must both lists merged.
    for (const std::vector<Packet>* list : {&packets, &replacements}) {
        // Each list is checked alone first, since the merge below gives store order only for
        // sorted lists. Entries at offset 0 (4 words) and offset 3 fail, because 3 lies below the
        // end at 4.
        std::uint64_t end = 0;
        for (const Packet& p : *list) {
            if (!startsAfter(p, end)) {
                error = fmt::format("host packets: the entry at node 0x{:08X} overlaps the words of the entry "
                                    "before it or lies below them",
                                    0x80000000u | ramOffset(p.node));
                return false;
            }
            end = std::uint64_t{p.offset} + p.count;
        }
    }
    // Merges with the same choice as compact, so the entries are tested in the order in which
    // compact would move them. A packet at offset 0 with 4 words and a replacement at offset 2
    // each pass in their own list but fail here.
    std::uint64_t end = 0;
    for (std::size_t p = 0, r = 0; p < packets.size() || r < replacements.size();) {
        const bool takeReplacement =
            r < replacements.size() && (p == packets.size() || replacements[r].offset <= packets[p].offset);
        const Packet& entry = takeReplacement ? replacements[r++] : packets[p++];
        if (!startsAfter(entry, end)) {
            error = fmt::format("host packets: the words of the entry at node 0x{:08X} overlap those of a {}",
                                0x80000000u | ramOffset(entry.node), takeReplacement ? "packet" : "replacement");
            return false;
        }
        end = std::uint64_t{entry.offset} + entry.count;
    }
    return true;
}

// Replaces the lists and the word store only; the marks, pending_ and inWalk_ keep their values.
// It checks nothing itself, so loaded must come from a decode that returned true.
void HostPackets::adopt(Loaded&& loaded) {
    // assign keeps the capacity reserved at construction, so registration still never allocates.
    packets_.assign(loaded.packets.begin(), loaded.packets.end());
    replacements_.assign(loaded.replacements.begin(), loaded.replacements.end());
    words_.assign(loaded.words.begin(), loaded.words.end());
    places_.assign(loaded.places.begin(), loaded.places.end());
    moves_.assign(loaded.moves.begin(), loaded.moves.end());
    invalidate();
}

// Decodes into a local first, so a stream that is turned down leaves the registered entries as
// they were. The reader has moved on in either case.
bool HostPackets::load(psx::platform::BlobReader& in, std::string& error) {
    Loaded loaded;
    if (!decode(in, loaded, error)) return false;
    adopt(std::move(loaded));
    return true;
}

} // namespace psx::gpu
