// The "otattr" verb: the writer of one address, the last ordering table by writing function, its nodes
// with their host packets, watch registration, and the last writers of watched words.
#include "psx/debug/command_args.h"
#include "psx/debug/ot_attr.h"

#include "psx/core/core.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace psx::debug {

namespace {

// Turns the tables filled by the store and GTE hooks into text, handing each line to out as it is
// formatted. The packet reports walk the last ordering table and join its nodes to writers by
// looking up addresses in the span table. The watch reports read word records instead, which exist
// only once watchRegister has made a slot, so a watch has to be registered before the writes it is
// meant to catch. Spans are kept as KSEG0 addresses and watch slots as physical ones, so an
// address is brought to the matching form before it is compared.
constexpr std::uint32_t kReportKseg0 = 0x80000000;

// Visits the host packets registered to be drawn before the guest packet of the node at `key`, in the
// order they are drawn: from the first at that key in the selected packet index, up to one of another node
// or one drawn after the guest packet (a packet drawn after it is not one "before" it).
template <typename Visit>
void hostPacketsBefore(const psx::gpu::HostPackets& host, std::uint32_t key, Visit&& visit) {
    const std::vector<std::uint32_t>& index = host.packetIndex();
    for (std::size_t i = host.first(key, false); i < index.size(); ++i) {
        const psx::gpu::HostPackets::Packet& p = host.packets()[index[i]];
        if (p.node != key || p.after) break;
        visit(p);
    }
}

// The cast to 16 bits makes the half signed: for 0xFFF00010 this gives 16 and highHalf gives -16.
std::int32_t lowHalf(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFF); }
std::int32_t highHalf(std::uint32_t word) { return static_cast<std::int16_t>(word >> 16); }

// A watch slot's bound as the reply shows it: a RAM address (below 2 MiB) in its KSEG0 form, anything else as
// the slot stores it, physical.
std::uint32_t shown(std::uint32_t physical) { return physical < 0x200000 ? physical | kReportKseg0 : physical; }

} // namespace

// The named reports are tried before the word is read as an address. A missing word, or one that
// is neither a name nor a hex number, ends at the whole-table summary instead of a usage line.
void OtAttr::runCommand(Core& core, const CommandArgs& args, const Out& out) {
    const std::string_view sub = args.word(1);
    if (sub == "packets") return packetsCommand(core, out);
    if (sub == "watch") return watchCommand(args, out);
    if (sub == "trace") return traceCommand(args, out);
    if (sub == "who") return whoCommand(args, out);
    if (const std::optional<std::uint32_t> address = args.hex(1)) return attributeOne(*address, out);
    attributeTable(core, out);
}

void OtAttr::attributeTable(Core& core, const Out& out) const {
    struct Row {
        std::uint32_t fn = 0;
        std::uint64_t packets = 0;
    };
    std::vector<Row> rows;
    std::uint64_t drawing = 0, attributed = 0, hostCount = 0;
    // Zero means no table has been walked yet; the summary line is then still printed, with zero
    // nodes.
    const std::uint32_t head = core.lastOrderingTable;
    if (head != 0) {
        psx::gpu::OrderingTableWalk walk(core, head);
        const psx::gpu::HostPackets& host = walk.hostPackets;
        do {
            const std::uint32_t node = walk.cursor.node.address;
            hostPacketsBefore(host, psx::gpu::HostPackets::ramOffset(node),
                              [&](const psx::gpu::HostPackets::Packet&) { ++hostCount; });
            // A node without packet words only links to the next one. Counting it would inflate
            // the unattributed figure, which is drawing minus attributed.
            if (walk.wordCount >= 1) {
                ++drawing;
                Span span;
                // The word at the node itself is the link, so the writer is looked up by the first
                // packet word, 4 bytes on. A node at 0x000A0000 is looked up as 0x800A0004, the
                // form in which trackStoreSlow records spans.
                if (lookupStore(((node + 4) & 0x1FFFFFFF) | kReportKseg0, &span)) {
                    ++attributed;
                    const auto row =
                        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.fn == span.fn; });
                    if (row != rows.end())
                        ++row->packets;
                    else
                        rows.push_back({span.fn, 1});
                }
            }
        } while (walk.advance());
    }
    // Stable, so functions with equal packet counts stay in the order the walk first met them.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.packets > b.packets; });
    // The frame prints as 4294967295 (kNoFrame) until a logic frame is declared, although stores
    // made before that are stamped 0.
    out(fmt::format("frame {} OT@0x{:08X}: {} drawing nodes, {} attributed, {} UNATTRIBUTED, {} host packets ({} "
                    "spans{}); watch slots {}/{} words {}/{}",
                    frame, head | kReportKseg0, drawing, attributed, drawing - attributed, hostCount, spanCount,
                    spanOverflow != 0 ? ", TABLE OVERFLOWED" : "", slotCount, kMaxSlots, wordsUsed, kMaxWords));
    for (const Row& row : rows)
        out(fmt::format("  fn=0x{:08X}  {} packet(s)", row.fn, row.packets));
}

void OtAttr::attributeOne(std::uint32_t address, const Out& out) const {
    const std::uint32_t k = address | kReportKseg0;
    Span span;
    if (lookupStore(k, &span)) {
        out(fmt::format("0x{:08X} <- fn=0x{:08X} caller=0x{:08X} (span [0x{:08X},0x{:08X}))", k, span.fn,
                        span.caller, span.begin, span.end));
        return;
    }
    out(fmt::format("0x{:08X}: no span covers it ({} spans this frame{})", k, spanCount,
                    spanOverflow != 0 ? ", the table overflowed" : ""));
}

// Lists the nodes in walk order, host packets ahead of the guest packet they precede. The
// bracketed number counts nodes, not lines: host packets share their node's number, and an empty
// node uses one up without a guest line.
void OtAttr::packetsCommand(Core& core, const Out& out) const {
    const std::uint32_t head = core.lastOrderingTable;
    if (head == 0) {
        out("no ordering table walked yet this run");
        return;
    }
    psx::gpu::OrderingTableWalk walk(core, head);
    const psx::gpu::HostPackets& host = walk.hostPackets;
    std::uint64_t k = 0;
    do {
        const std::uint32_t node = walk.cursor.node.address;
        const std::uint32_t a = (node & 0x1FFFFC) | kReportKseg0;
        hostPacketsBefore(host, psx::gpu::HostPackets::ramOffset(node), [&](const psx::gpu::HostPackets::Packet& p) {
            const std::uint32_t* w = host.words().data() + p.offset;
            // The count guards each read: the op needs one word and the coordinates a second, so a
            // shorter packet shows zeros.
            out(fmt::format("  [{:4}] host packet before 0x{:08X} op=0x{:02X} n={} v0=({},{})", k, a,
                            p.count >= 1 ? w[0] >> 24 : 0, p.count, p.count >= 2 ? lowHalf(w[1]) : 0,
                            p.count >= 2 ? highHalf(w[1]) : 0));
        });
        if (walk.wordCount >= 1) {
            const std::span<const std::uint32_t> words = walk.packetWords();
            Span span;
            const bool found = lookupStore(a + 4, &span);
            // words[0] is read without a size test, relying on the wordCount check above. fn=0 is
            // ambiguous: either no span covers the packet, or the store was recorded with no
            // usable guest call stack.
            out(fmt::format("  [{:4}] packet=0x{:08X} op=0x{:02X} n={} v0=({},{}) moved={} fn=0x{:08X} caller=0x{:08X}",
                            k, a, words[0] >> 24, words.size(), words.size() >= 2 ? lowHalf(words[1]) : 0,
                            words.size() >= 2 ? highHalf(words[1]) : 0, walk.move, found ? span.fn : 0,
                            found ? span.caller : 0));
        }
        ++k;
    } while (walk.advance());
    out(fmt::format("GTE RTPS/RTPT calls this frame by fn ({} fn(s){}):", gteCount,
                    gteOverflow != 0 ? ", overflowed" : ""));
    // In the order the functions first issued a command, not by count; trackGte adds entries only
    // while the channel is on.
    for (std::int32_t i = 0; i < gteCount; ++i)
        out(fmt::format("  fn=0x{:08X} count={}", gteCounts[static_cast<std::size_t>(i)].fn,
                        gteCounts[static_cast<std::size_t>(i)].count));
}

void OtAttr::watchCommand(const CommandArgs& args, const Out& out) {
    const std::optional<std::uint32_t> a = args.hex(2);
    const std::optional<std::uint32_t> n = args.hex(3);
    // Zero length is refused here because watchRegister would accept it, spending one of the slots
    // on a region that holds no word.
    if (!a || !n || *n == 0) {
        out("usage: otattr watch <addr-hex> <len-hex>");
        return;
    }
    const std::int32_t slot = watchRegister({*a, *n});
    if (slot < 0) {
        out(fmt::format("watch REJECTED (slots={}/{} wordsUsed={}/{} overflow={}) — free a slot or shrink the region",
                        slotCount, kMaxSlots, wordsUsed, kMaxWords, overflow));
        return;
    }
    const WatchSlot& s = watchSlots[static_cast<std::size_t>(slot)];
    out(fmt::format("watch[{}] = [0x{:08X},0x{:08X}) ({} words) — slots {}/{}, {}/{} words used", slot,
                    shown(s.begin), shown(s.end), *n / 4, slotCount, kMaxSlots, wordsUsed, kMaxWords));
}

void OtAttr::whoCommand(const CommandArgs& args, const Out& out) const {
    const std::optional<std::uint32_t> a = args.hex(2);
    if (!a) {
        out("usage: otattr who <addr-hex> [len-hex]");
        return;
    }
    // Without a length the query covers 4 bytes; a given length is read as hex, so 10 means 16
    // bytes.
    const std::uint64_t n = args.hex(3).value_or(4);
    // The range in 64 bits, so that one reaching past the top of the address space neither wraps nor
    // stops at once.
    const std::uint64_t end = std::uint64_t{*a} + n;
    out(fmt::format("who 0x{:08X}..0x{:08X} (word-granular, coalesced runs):", *a, end));

    // A run of watched words, as physical word addresses, half-open: the next word that continues it is its
    // end.
    struct Run {
        std::uint32_t begin = 0, end = 0;
        WordRec rec;
    };
    std::optional<Run> run;
    bool printed = false;
    // Prints the open run, if there is one, and clears it, so calling it with nothing open is
    // harmless.
    const auto close = [&] {
        if (!run) return;
        if (run->rec.frame == kNoFrame)
            out(fmt::format("  [0x{:08X},0x{:08X}) NEVER WRITTEN since watch registered", run->begin, run->end));
        else
            out(fmt::format("  [0x{:08X},0x{:08X}) fn=0x{:08X} caller=0x{:08X} frame={}", run->begin, run->end,
                            run->rec.fn, run->rec.caller, run->rec.frame));
        printed = true;
        run.reset();
    };
    // Starts at the word containing the address: 0x80010006 with length 4 ends at 0x8001000A, so
    // the words at 0x80010004 and 0x80010008 are both reported.
    for (std::uint64_t w = *a & ~std::uint64_t{3}; w < end; w += 4) {
        const std::uint32_t p = static_cast<std::uint32_t>(w) & 0x1FFFFFFC;
        WordRec rec;
        if (!watchLookup(p, &rec, nullptr)) {
            // The pending run goes out first, keeping the lines in address order. The first
            // unwatched word then ends the whole report, even if later words are watched.
            close();
            out(fmt::format("  [0x{:08X},0x{:08X}) NOT WATCHED — run `otattr watch` first", w, w + 4));
            return;
        }
        // A run continues only with the same function, caller and frame at the adjoining physical
        // word. The address test matters where the physical address folds back: after 0x1FFFFFFC
        // the run's end is 0x20000000 but the next word is 0, so a new run starts.
        if (!run || rec.fn != run->rec.fn || rec.caller != run->rec.caller || rec.frame != run->rec.frame ||
            p != run->end) {
            close();
            run = Run{p, p, rec};
        }
        run->end = p + 4;
    }
    // The last run has no following word to close it.
    close();
    if (!printed) out("  (nothing in range)");
}

void OtAttr::traceCommand(const CommandArgs& args, const Out& out) const {
    const std::optional<std::uint32_t> a = args.hex(2);
    if (!a) {
        out("usage: otattr trace <addr-hex>");
        return;
    }
    WordRec rec;
    std::uint32_t p = 0;
    if (!watchLookup(*a, &rec, &p)) {
        out(fmt::format("trace 0x{:08X}: NOT in any watched region — `otattr watch <addr> <len>` first", *a));
        return;
    }
    // Tested by frame and not by fn, since a recorded writer can itself be 0 when the call stack
    // gave no function.
    if (rec.frame == kNoFrame) {
        out(fmt::format("trace 0x{:08X}: watched, but NEVER WRITTEN since registration", *a));
        return;
    }
    out(fmt::format("trace 0x{:08X} (word 0x{:08X}): last writer fn=0x{:08X} caller=0x{:08X} frame={}", *a, p, rec.fn,
                    rec.caller, rec.frame));
    const FnStat* stat = fnStatFind(rec.fn);
    // Word records are kept whenever a slot exists, but function statistics only while the channel
    // is on. The entry can also be absent because the table was full or has restarted for a newer
    // frame.
    if (stat == nullptr) {
        out("  no per-fn store stat for this fn this frame; trace in the frame the write happened");
        return;
    }
    // Judged from all the function's counted stores, not just those to the traced word. Stores to
    // 0x80010000, 0x80011000 and 0x80012000 touch three pages and read as a batch loop; two pages
    // still count as a direct writer.
    const bool batch = stat->pageCount >= 3 || stat->morePages;
    out(fmt::format("  fn=0x{:08X} made {} store(s) over {} distinct 4KB page(s){} -> {}", stat->fn, stat->stores,
                    stat->pageCount, stat->morePages ? "+" : "",
                    batch ? "a copy/batch loop: decompile it for its source, then `otattr watch` that"
                          : "a direct, single-destination writer"));
}

} // namespace psx::debug
