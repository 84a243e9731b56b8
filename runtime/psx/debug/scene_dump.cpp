/*
 * Turns a guest ordering table into a readable listing. writeScene walks the table node by node,
 * and classify steps through the command words of each packet, with commandWords as its stride,
 * printing some commands and adding to one SceneCounts that becomes the totals line. dumpScene
 * writes this listing straight to the caller's stream, while logScene captures it as text first
 * and logs it line by line. dumpDisplay needs no walk: it prints the GPU's display area and
 * drawing origin.
 */
#include "psx/debug/scene_dump.h"

#include "psx/core/core.h"
#include "psx/debug/image_write.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"
#include "tallow/log.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::debug {
namespace {

// Keeps bits 2 to 20, a word-aligned offset within 2 MB, so one node has one key whatever segment
// its address names: 0x80012346 gives 0x012344.
constexpr std::uint32_t kRamKey = 0x1FFFFC;
constexpr std::uint32_t kDumpKseg0 = 0x80000000u;

std::uint32_t frameOf(const Core& core) { return core.game != nullptr ? core.game->presenter.builds : 0; }

// Totals of one whole walk. hostPackets counts packets, the other fields commands, so a host
// packet holding one rectangle adds one to both rect and hostPackets.
struct SceneCounts {
    std::int32_t poly = 0, rect = 0, line = 0, fill = 0, vramcopy = 0, upload = 0, env = 0, hostPackets = 0;
};

// The command words at `i` on; 0 past the end of the packet.
std::uint32_t wordAt(std::span<const std::uint32_t> words, std::size_t i) { return i < words.size() ? words[i] : 0; }

// Coordinates and sizes share one packing, x or width in the low half and y or height in the high
// half: 0x01000140 reads as (320,256).
int xOf(std::uint32_t w) { return static_cast<int>(w & 0x3FF); }
int yOf(std::uint32_t w) { return static_cast<int>((w >> 16) & 0x1FF); }
int byteOf(std::uint32_t w, int shift) { return static_cast<int>((w >> shift) & 0xFF); }

// The words a command takes, the command word included, but not an upload's image words; a line counts
// as one word, since the listing stops at it.
std::size_t commandWords(std::uint32_t w) {
    const std::uint32_t op = w >> 24;
    if (op >= 0x20 && op <= 0x3F) {
        // Bit 27 chooses four vertices over three, bit 28 gives every vertex its own colour, and
        // bit 26 adds a texture word per vertex. The first colour lies in the command word itself,
        // hence the 1 for a flat polygon: 0x2C takes 4+1+4 = 9 words, 0x30 takes 3+3+0 = 6.
        const std::size_t v = (w >> 27) & 1 ? 4 : 3;
        return v + ((w >> 28) & 1 ? v : 1) + ((w >> 26) & 1 ? v : 0);
    }
    // Command and position, then a size word only when both size bits are zero, then a texture
    // word if bit 26 is set: 0x64 takes 4 words, 0x7C takes 3.
    if (op >= 0x60 && op <= 0x7F) return 2 + (((w >> 27) & 3) == 0 ? 1 : 0) + ((w >> 26) & 1 ? 1 : 0);
    if (op >= 0x80 && op <= 0x9F) return 4;
    if (op >= 0xA0 && op <= 0xDF) return 3;
    if (op == 0x02) return 3;
    // Never 0, so the loop in classify moves on even over words it does not recognise.
    return 1;
}

// Classifies the words of one packet. A line command ends the packet's listing: a poly-line's length
// depends on terminators this listing does not follow. The image words after an upload command are read as
// commands in turn, as the listing has always done.
void classify(std::FILE* file, std::span<const std::uint32_t> words, SceneCounts& counts) {
    for (std::size_t i = 0; i < words.size(); i += commandWords(words[i])) {
        const std::uint32_t w = words[i];
        const std::uint32_t op = w >> 24;
        const std::uint32_t w1 = wordAt(words, i + 1), w2 = wordAt(words, i + 2), w3 = wordAt(words, i + 3);
        if (op == 0x02) {
            ++counts.fill;
            std::fprintf(file, "  FILL rgb=(%d,%d,%d) at(%d,%d) %dx%d\n", byteOf(w, 0), byteOf(w, 8), byteOf(w, 16),
                         xOf(w1), yOf(w1), xOf(w2), yOf(w2));
        } else if (op >= 0x80 && op <= 0x9F) {
            ++counts.vramcopy;
            std::fprintf(file, "  COPY src(%d,%d)->dst(%d,%d) %dx%d [reflection/fade]\n", xOf(w1), yOf(w1), xOf(w2),
                         yOf(w2), xOf(w3), yOf(w3));
        } else if (op >= 0xA0 && op <= 0xBF) {
            ++counts.upload;
        } else if (op >= 0xE1 && op <= 0xE6) {
            ++counts.env;
        } else if (op >= 0x20 && op <= 0x3F) {
            ++counts.poly;
            // Semi-transparency bit set and texture bit clear: 0x2A is printed, while 0x2E, which
            // is textured, is only counted.
            if ((op & 6) == 2)
                std::fprintf(file, "  POLY semi flat rgb=(%d,%d,%d) [fade/overlay?]\n", byteOf(w, 0), byteOf(w, 8),
                             byteOf(w, 16));
        } else if (op >= 0x60 && op <= 0x7F) {
            ++counts.rect;
        } else if (op >= 0x40 && op <= 0x5F) {
            ++counts.line;
            return;
        }
    }
}

int writeScene(Core& core, std::FILE* file, std::uint32_t otAddress) {
    std::fprintf(file, "[scene] f%d OT@0x%08X \u2014 classified display list:\n", static_cast<int>(frameOf(core)),
                 (otAddress & kRamKey) | kDumpKseg0);
    SceneCounts counts;
    // The cursor already stands on the first node, so the loop handles a node before it advances,
    // and a table of one node is still listed.
    psx::gpu::OrderingTableWalk walk(core, otAddress);
    const psx::gpu::HostPackets& host = walk.hostPackets;
    do {
        const std::uint32_t key = psx::gpu::HostPackets::ramOffset((walk.cursor.node.address & kRamKey) | kDumpKseg0);
        const std::vector<std::uint32_t>& index = host.packetIndex();
        // Host packets drawn before the node are listed ahead of its own words, to keep drawing
        // order. The scan starts at the first index entry for this key and stops at a packet of
        // another node or one drawn after this node.
        for (std::size_t i = host.first(key, false); i < index.size(); ++i) {
            const psx::gpu::HostPackets::Packet& p = host.packets()[index[i]];
            if (p.node != key || p.after) break;
            classify(file, std::span(host.words()).subspan(p.offset, p.count), counts);
            ++counts.hostPackets;
        }
        classify(file, walk.packetWords(), counts);
    } while (walk.advance());
    return std::fprintf(file,
                        "[scene] f%d totals: poly=%d rect=%d line=%d fill=%d vramcopy=%d upload=%d env=%d "
                        "host-packets=%d\n",
                        static_cast<int>(frameOf(core)), counts.poly, counts.rect, counts.line, counts.fill,
                        counts.vramcopy, counts.upload, counts.env, counts.hostPackets);
}

} // namespace

void logScene(Core& core, std::uint32_t otAddress) {
    const std::optional<std::string> text =
        captureText([&](std::FILE* file) { writeScene(core, file, otAddress); });
    if (!text) {
        tallow::error("gpu-diag", "could not allocate the {} diagnostic stream", "scene");
        return;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        tallow::info("scene", "{}", rest.substr(0, end));
        // Text without a final line feed ends here. Going on would add 1 to npos, which wraps to
        // 0, so nothing would be removed and the loop would never finish.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

int dumpScene(Core& core, std::FILE* file) { return writeScene(core, file, core.lastOrderingTable); }

int dumpDisplay(Core& core, std::FILE* file) {
    psx::gpu::GpuDevice& gpu = core.gpuDevice();
    const psx::gpu::DisplayArea area = gpu.displayArea();
    const auto [originX, originY] = gpu.drawAreaOrigin();
    std::fprintf(file, "[disp] f%d display VRAM rect = (%d,%d) %dx%d %s%s\n", static_cast<int>(frameOf(core)),
                 static_cast<int>(area.xStart), static_cast<int>(area.yStart), area.width, area.height,
                 area.pal ? "PAL" : "NTSC", area.colour24 ? "  24-BIT" : "");
    return std::fprintf(file, "  draw area origin = (%d,%d)\n", originX, originY);
}

} // namespace psx::debug
