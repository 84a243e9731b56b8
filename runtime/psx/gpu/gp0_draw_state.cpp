/*
 * Keeps a software copy of the GPU's drawing registers and decodes captured packets against it.
 * execute folds one whole command into the registers; decodePackets walks packets with a mirror of
 * its own, sends state words to execute and gives each primitive the state in force at that point.
 * The order inside a packet therefore matters: a polygon's own texture page is taken in before the
 * polygon is stamped with it.
 */
#include "psx/gpu/gp0_draw_state.h"

#include "psx/present/gp0_primitive_decode.h"
#include "tallow/format.h"

namespace psx::gpu {

namespace {

// Flipping bit 10 and subtracting 0x400 extends the sign: 0x7FF becomes 0x3FF - 0x400 = -1, and
// 0x3FF becomes 1023. Higher bits are masked off, so a caller may pass an unmasked shift.
std::int32_t sext11(std::uint32_t v) {
    return static_cast<std::int32_t>((v & 0x7FF) ^ 0x400) - 0x400;
}

const char* yesNo(bool b) {
    return b ? "true" : "false";
}

} // namespace

void Gp0DrawState::setTexPage(std::uint16_t attribute) {
    ++edits;
    applyTexPageAttribute(r.state, attribute);
    // Mode 3 is folded into 2, so a page set here leaves no mode above 2 for later tests and
    // comparisons.
    if (r.state.mode > 2) r.state.mode = 2;
}

void Gp0DrawState::execute(std::span<const std::uint32_t> words) {
    if (words.empty()) return;
    const std::uint32_t w = words[0];
    const std::uint32_t c = w >> 24;
    // Counted before anything is stored, and setTexPage and updateSkipParity count again: one E1
    // adds three. The number tells that something may have changed, not how many commands ran.
    if ((c >= 0xE1 && c <= 0xE6) || (c >= 0x20 && c <= 0x3F && (w >> 26 & 1) != 0)) ++edits;
    switch (c) {
    case 0xE1:
        setTexPage(static_cast<std::uint16_t>(w & 0xFFFF));
        // As the core: a draw-mode write that may not change the bit clears it.
        r.texDisable = r.texDisableAllowChange == 1 ? (w >> 11) & 1 : 0;
        r.flipX = (w >> 12 & 1) != 0;
        r.flipY = (w >> 13 & 1) != 0;
        r.dfe = (w >> 10) & 1;
        // skipParity is derived from dfe, so this must follow the write of bit 10.
        updateSkipParity();
        return;
    case 0xE2:
        r.state.windowMaskX = static_cast<std::int32_t>(w & 0x1F);
        r.state.windowMaskY = static_cast<std::int32_t>((w >> 5) & 0x1F);
        r.state.windowOffsetX = static_cast<std::int32_t>((w >> 10) & 0x1F);
        r.state.windowOffsetY = static_cast<std::int32_t>((w >> 15) & 0x1F);
        return;
    case 0xE3:
        r.state.areaX0 = static_cast<std::int32_t>(w & 0x3FF);
        r.state.areaY0 = static_cast<std::int32_t>((w >> 10) & 0x3FF);
        return;
    case 0xE4:
        r.state.areaX1 = static_cast<std::int32_t>(w & 0x3FF);
        r.state.areaY1 = static_cast<std::int32_t>((w >> 10) & 0x3FF);
        return;
    case 0xE5:
        r.state.offsetX = sext11(w);
        r.state.offsetY = sext11(w >> 11);
        return;
    case 0xE6:
        r.state.maskSet = (w & 1) != 0;
        r.state.maskCheck = (w & 2) != 0;
        return;
    default:
        break;
    }
    if (c >= 0x20 && c <= 0x3F && (w >> 26 & 1) != 0) {
        const bool gouraud = (w >> 28 & 1) != 0;
        // The page attribute is the top half of the second vertex's texture word: command,
        // position, texture, position, texture puts it at 4, and the second vertex's colour word
        // moves it to 5 when shaded.
        const std::size_t at = gouraud ? 5 : 4;
        if (words.size() <= at) return;
        const auto attribute = static_cast<std::uint16_t>(words[at] >> 16);
        setTexPage(attribute);
        // Unlike E1, a polygon leaves the disable bit as it is when changes are not allowed.
        if (r.texDisableAllowChange == 1) r.texDisable = (attribute >> 11) & 1;
    }
}

void Gp0DrawState::setControl(bool allowChange, std::int32_t displaySkip) {
    ++edits;
    r.texDisableAllowChange = allowChange ? 1 : 0;
    r.displaySkip = displaySkip;
    updateSkipParity();
}

std::string Gp0DrawState::describe(const Gp0DrawRegisters& g) {
    const RecordDrawState& s = g.state;
    return tallow::format(
        "area ({},{})-({},{}) offset ({},{}) page ({},{}) mode {} blend {} window {}/{} {}/{} "
        "mask set {} check {} skip {} texDisable {}/{} flip {}{} dfe {} displaySkip {}",
        s.areaX0, s.areaY0, s.areaX1, s.areaY1, s.offsetX, s.offsetY, s.pageX, s.pageY, s.mode, s.blend,
        s.windowMaskX, s.windowMaskY, s.windowOffsetX, s.windowOffsetY, yesNo(s.maskSet), yesNo(s.maskCheck),
        s.skipParity, yesNo(g.texDisable != 0), yesNo(g.texDisableAllowChange != 0), g.flipX ? "x" : "-",
        g.flipY ? "y" : "-", yesNo(g.dfe != 0), g.displaySkip);
}

bool Gp0DrawState::decodePackets(std::span<const std::uint32_t> words,
                                 std::span<const std::optional<GtePlace>> places,
                                 std::span<const CapturedPacket> packets, const RecordDrawState& start,
                                 std::vector<psx::present::RecordEntry>& out) {
    // The mirror lives across all the packets, so state set in one holds for the next.
    Gp0DrawState mirror(start);
    for (const CapturedPacket& packet : packets) {
        const std::uint64_t first = packet.firstWord, n = packet.wordCount;
        if (first + n > words.size()) return false;
        const auto pw = words.subspan(first, n);
        std::span<const std::optional<GtePlace>> pp;
        // places may be empty or shorter than words; the missing tail counts as unplaced.
        if (!places.empty() && first < places.size())
            pp = places.subspan(first, std::min<std::uint64_t>(n, places.size() - first));
        const auto viewAt = [&](std::uint64_t t, std::uint64_t length) {
            const auto placed = t < pp.size() ? pp.subspan(t, std::min<std::uint64_t>(length, pp.size() - t))
                                              : std::span<const std::optional<GtePlace>>{};
            return PacketView{pw.subspan(t, length), placed};
        };
        const auto stamp = [&](DrawPrimitive p, std::uint64_t t) {
            // The payload begins one word after the packet's address, so the word at t = 2 lies at
            // address + 12.
            p.wordAddress = packet.address + 4 + 4 * static_cast<std::uint32_t>(t);
            p.packetAddress = packet.address;
            p.site = packet.placingSite;
            out.push_back(p);
        };
        // Takes the ends by value: the draw offset is added to copies, so the polyline loop can
        // reuse its raw point for the next segment without adding the offset twice.
        const auto segment = [&](std::uint32_t command, RecordVertex a, RecordVertex b, std::uint64_t t) {
            mirror.offset(a);
            mirror.offset(b);
            DrawPrimitive p = lineSegment(command, a, b);
            p.drawState = mirror.drawState();
            stamp(p, t);
        };
        std::uint64_t t = 0;
        while (t < n) {
            const std::uint32_t w = pw[t];
            const std::uint32_t c = w >> 24;
            if ((w & 0xE8000000u) == 0x48000000u) {
                const std::uint64_t g = (w >> 28) & 1;
                if (n - t < 3 + g) return false;
                const PacketView view = viewAt(t, n - t);
                RecordVertex a, b;
                decodePlacedLineEnds(view, a, b);
                segment(w, a, b, t);
                std::uint64_t at = 3 + g;
                RecordVertex previous = b;
                for (;;) {
                    if (at >= view.words.size()) return false;
                    // Tested only where a point would start, so on a shaded line it is the colour
                    // word that is checked. A packet that ends without the terminator fails.
                    if ((view.words[at] & 0xF000F000u) == 0x50005000u) break;
                    if (at + g >= view.words.size()) return false;
                    const RecordVertex point = polyLinePoint(view, at, at + g, previous);
                    segment(w, previous, point, t);
                    previous = point;
                    at += 1 + g;
                }
                break; // the rest of the packet after the terminator is not followed
            }
            const std::uint64_t length = wholeCommandLength(w);
            if (n - t < length) return false;
            const PacketView view = viewAt(t, length);
            if (c >= 0xE1 && c <= 0xE6) {
                mirror.execute(view.words);
            } else if (c >= 0x20 && c <= 0x7F) {
                auto p = decodePacketPrimitive(view);
                if (!p) return false;
                // execute comes first so that a textured polygon gets its own page; apply then
                // copies the state and adds the offset.
                mirror.execute(view.words);
                mirror.apply(*p);
                stamp(*p, t);
            } else if (c == 0x02) {
                out.push_back(decodeFill(view.words, mirror.drawState()));
            } else if (c >= 0x80 && c <= 0x9F) {
                out.push_back(decodeCopy(view, mirror.drawState()));
            } else if (c > 0x01) {
                // Codes 0x00 and 0x01 are stepped over; transfers and the other codes left here
                // end the decode.
                return false;
            }
            t += length;
        }
    }
    return true;
}

bool Gp0DrawState::same(const Gp0DrawRegisters& a, const Gp0DrawRegisters& b) {
    return a.state == b.state && a.texDisable == b.texDisable &&
           a.texDisableAllowChange == b.texDisableAllowChange && a.flipX == b.flipX && a.flipY == b.flipY &&
           a.dfe == b.dfe && a.displaySkip == b.displaySkip;
}

} // namespace psx::gpu
