/*
 * Collects margin sprites after a layer is drawn and hands them over after its splice. The drawing
 * pass registers the layer's shift for the game's tile packets, then walks the tile map for the
 * columns beyond the game's own and sorts the sprites into the batch's lists. The splice pass
 * follows the chain the game has just linked, bucket by bucket, and registers each list at its
 * place in it. The slots must be read before the game's splice and the batch handed over before
 * another layer collects sprites, or the batch aborts.
 */
#include "render/background_tiles.h"

#include "widescreen/camera_layers.h"

#include "psx/core/core.h"
#include "psx/gpu/host_packets.h"
#include "tallow/log.h"

#include <cstdlib>

namespace kr::background {

namespace {

constexpr std::size_t kRunWordsReserved = kLists * 1024;

std::uint32_t layerRecord(int layer) {
    return kLayerRecords + kLayerRecordSize * static_cast<std::uint32_t>(layer);
}

std::uint32_t tableKey(Core& core) {
    return core.mem_r32(kDisplayBuffer) + kTableKey;
}

// The next-packet address of a tag word, as a cached guest address.
std::uint32_t nextNode(Core& core, std::uint32_t packet) {
    // The mask drops the word count in the top byte: tag 0x04012340 leads to 0x80012340.
    return (core.mem_r32(packet) & 0x1ffffc) | 0x80000000;
}

// 192 x buffer + 32 x group + 4 x bucket: the index of a bucket's word and tail; its head is at twice it.
std::uint32_t bucketOffset(std::uint32_t buffer, int group, int bucket) {
    // Buffer 1, group 4, bucket 2 gives 192 + 128 + 8 = 328, and the bucket's head is then at 656.
    return 192 * buffer + 32 * static_cast<std::uint32_t>(group) + 4 * static_cast<std::uint32_t>(bucket);
}

// The runs of buckets a slot's splice met left out, not yet handed over: spans of the batch's run words.
struct SlotRun {
    std::uint32_t node = 0;
    std::uint32_t link = 0; // where the next linked bucket's tail must lead
    std::array<std::pair<std::uint32_t, std::uint32_t>, kBuckets * 2> pending{};
    std::size_t pendingCount = 0;
};

// The pending runs, last to first, before the run's link.
void flushPending(Core& core, std::uint32_t table, SlotRun& run, const std::vector<std::uint32_t>& words) {
    // A later bucket's tail leads to an earlier bucket's head, so the walk meets later buckets
    // first. Going backwards hands the runs over in that same order.
    for (std::size_t i = run.pendingCount; i-- > 0;) {
        const auto [offset, count] = run.pending[i];
        core.hostPackets().insertBefore(core, table, run.link,
                                        std::span<const std::uint32_t>(words).subspan(offset, count));
    }
    run.pendingCount = 0;
}

} // namespace

std::array<std::uint32_t, 3> marginSprite(std::uint16_t cell, std::uint32_t d, int x, int y) {
    const std::uint32_t command = (cell & 0x4000) != 0 ? 0x7F000000 : 0x7D000000;
    // Masking each coordinate to 16 bits keeps a negative x from spilling into y: -8 is stored as
    // 0xfff8.
    const std::uint32_t vertex = (static_cast<std::uint32_t>(y) & 0xffff) << 16 | (static_cast<std::uint32_t>(x) & 0xffff);
    // Descriptor bits 8 to 15 choose the palette, bits 16 to 19 the texture column and bits 20 to
    // 23 the texture row, both in steps of 16 texels. Descriptor 0x02351700 gives 0x79473050:
    // palette 0x7947, v 0x30, u 0x50.
    const std::uint32_t texture = 0x79000000 + ((((d >> 8) & 0xf) | ((d >> 6) & 0x3c0)) << 16) + ((d >> 8) & 0xf000) +
                                  ((d >> 12) & 0xf0);
    return {command, vertex, texture};
}

MarginBatch::MarginBatch() {
    for (std::vector<std::uint32_t>& list : lists)
        list.reserve(kReservedWords);
    runWords.reserve(kRunWordsReserved);
}

// A second begin for the same layer is refused too, since new sprites would be appended to those
// still in the lists.
void MarginBatch::begin(int newLayer) {
    if (layer != -1) {
        tallow::error("kr-bg", "layer {} drew its margin while layer {}'s was never spliced", newLayer, layer);
        std::abort();
    }
    layer = newLayer;
}

void MarginBatch::end() {
    layer = -1;
    for (std::vector<std::uint32_t>& list : lists)
        list.clear();
}

// A layer moved right uncovers more on the left and less on the right: margins of 53 and 53 with a
// shift of 8 become 61 and 45.
psx::present::HorizontalMargins WideBackground::layerMargins(int layer) const {
    const std::int32_t s = shifts[static_cast<std::size_t>(layer)];
    return {margins.left + s, margins.right - s};
}

// The game's 21 columns span 336 pixels and start f pixels left of the picture, so they already
// cover f pixels of the left margin and 16 - f of the right. Scroll 5 with margins of 40 leaves 35
// and 29 pixels, which round up to 3 and 2 columns. No margin at all, or a negative scroll, gives
// none.
std::pair<int, int> marginColumns(int scroll, psx::present::HorizontalMargins m) {
    if (m.left + m.right <= 0 || scroll < 0) return {0, 0};
    const int f = scroll & 15;
    const auto columns = [](int pixels) { return pixels > 0 ? (pixels + 15) >> 4 : 0; };
    return {columns(m.left - f), columns(m.right + f - 16)};
}

void WideBackground::drawLayer(Core& core, const LayerPass& pass, MarginBatch& batch) const {
    const int L = pass.layer;
    // The layer comes from the guest's a0 and indexes the shifts.
    if (L < 0 || L >= kLayers) {
        tallow::error("kr-bg", "layer {} is not one of the background layers 0 to 2", L);
        std::abort();
    }
    const std::int32_t s = shifts[static_cast<std::size_t>(L)];
    if (s != 0) {
        const std::uint32_t table = tableKey(core);
        // The packets the game has just built lie between the saved cursor and the present one,
        // each of them 16 bytes long. This comes before the early return below because a shifted
        // layer must move even when it needs no further columns.
        for (std::uint32_t p = pass.packetStart; p < core.mem_r32(kTileArenaCursor); p += kTilePacketBytes)
            core.hostPackets().moveX(core, table, p, s);
    }

    const std::uint32_t record = layerRecord(L);
    const std::int32_t lastColumn = core.mem_r8(record + kLastBlockColumn);
    const std::int32_t lastRow = core.mem_r8(record + kLastBlockRow);
    const std::int32_t sx = static_cast<std::int16_t>(core.mem_r16(record + kScrollX));
    const std::int32_t sy = static_cast<std::int16_t>(core.mem_r16(record + kScrollY));
    const auto [cl, cr] = marginColumns(sx, layerMargins(L));
    // Returning before begin leaves the batch idle, so the splice of this layer then has nothing
    // to do.
    if (sy < 0 || (cl == 0 && cr == 0)) return;

    batch.begin(L);
    const camera_layers::LoopBlocks loop(core, L);
    const std::uint32_t blockMap = core.mem_r32(kBlockMap);
    const std::uint32_t blockData = core.mem_r32(kBlockData);
    const std::uint32_t descriptors = core.mem_r32(kDescriptors);
    const std::uint32_t blocksPerRow = core.mem_r8(kBlocksPerRow);
    const std::uint32_t layerMap = core.mem_r16(kLayerMapBytes) * static_cast<std::uint32_t>(L);
    const std::int32_t columns = 16 * (lastColumn + 1);
    const std::uint32_t rows = 16 * static_cast<std::uint32_t>(lastRow + 1);
    for (std::int32_t r = 0; r < 16; ++r) {
        const std::int32_t tileRow = (sy >> 4) + r;
        // The first row starts above the picture by the scroll's remainder: sy 21 begins with tile
        // row 1 at y -5.
        const std::int32_t y = 16 * r - (sy & 15);
        if (static_cast<std::uint32_t>(tileRow) >= rows) continue;
        const auto row = static_cast<std::uint32_t>(tileRow);
        // With cl 2 and cr 1 the columns visited are -2, -1 and 21.
        for (std::int32_t i = -cl; i <= cr + 20; ++i) {
            // The game draws columns 0 to 20 itself.
            if (i == 0) i = 21;
            // The jump to 21 bypasses the loop's own condition, so with cr 0 this test is what
            // stops an unneeded column.
            if (i > cr + 20) break;
            // The shift is part of x here, so the margin sprites line up with the game's tiles
            // moved above.
            const std::int32_t x = s - (sx & 15) + 16 * i;
            const std::int32_t c = loop.wrap((sx >> 4) + i);
            if (c < 0 || c >= columns) continue;
            const auto column = static_cast<std::uint32_t>(c);
            // A block is 16 x 16 cells of two bytes, 512 bytes in all. Row 18, column 35 lies in
            // block row 1, block column 2, at byte 32 * 2 + 2 * 3 = 70 of that block.
            const std::uint32_t block = core.mem_r8(blockMap + (column >> 4) + blocksPerRow * (row >> 4) + layerMap);
            const std::uint16_t cell = core.mem_r16(blockData + 512 * block + 32 * (row & 15) + 2 * (column & 15));
            if (cell == 0) continue;
            const std::uint32_t d = core.mem_r32(descriptors + 4 * (cell & 0x3fffu));
            const std::uint32_t bucket = d >> 24;
            // Guest data names the list: a bucket past 7 would land in the other slot's lists or past the 16.
            if (bucket >= kBuckets) {
                tallow::error("kr-bg", "layer {} tile 0x{:04X}: descriptor 0x{:08X} names bucket {}, beyond the 8 buckets",
                              L, cell & 0x3fffu, d, bucket);
                std::abort();
            }
            const std::array<std::uint32_t, 3> sprite = marginSprite(cell, d, x, y);
            // Bit 15 of the cell picks the half of the lists and so the ordering-table slot: cell
            // 0xC005 with bucket 3 goes to list 11.
            std::vector<std::uint32_t>& list = batch.lists[bucket + 8u * (cell >> 15)];
            list.insert(list.end(), sprite.begin(), sprite.end());
        }
    }
}

SpliceSlots spliceSlots(Core& core, int layer) {
    const std::uint32_t base = core.mem_r32(kDisplayBuffer);
    const std::uint32_t record = layerRecord(layer);
    SpliceSlots slots;
    const std::array<std::uint32_t, 2> slotBytes{kFirstSlot, kSecondSlot};
    for (std::size_t h = 0; h < 2; ++h) {
        // The slot number is a signed byte counting four-byte entries: slot 3 is at base + 124.
        const std::int32_t slot = static_cast<std::int8_t>(core.mem_r8(record + slotBytes[h]));
        slots.nodes[h] = base + kOrderingTable + static_cast<std::uint32_t>(4 * slot);
        slots.links[h] = nextNode(core, slots.nodes[h]);
    }
    return slots;
}

void spliceMargins(Core& core, int layer, const SpliceSlots& slots, MarginBatch& batch) {
    // Sprites pending for another layer stay in the batch for that layer's own splice.
    if (batch.layer != layer) return;
    const std::uint32_t table = tableKey(core);
    std::array<SlotRun, 2> runs;
    runs[0].node = slots.nodes[0];
    runs[0].link = slots.links[0];
    runs[1].node = slots.nodes[1];
    runs[1].link = slots.links[1];
    // When both slots name the same entry, their buckets form one chain, and a single run has to
    // follow the links of both.
    const bool sharedEntry = slots.nodes[0] == slots.nodes[1];
    batch.runWords.clear();
    std::size_t sprites = 0, emptySprites = 0, emptyBuckets = 0;
    for (const std::vector<std::uint32_t>& list : batch.lists)
        sprites += list.size() / 3;

    // This order, bucket by bucket with the first slot before the second, must match the order in
    // which the game linked them, or the tail check below aborts.
    for (int g = 0; g < kBuckets; ++g) {
        for (int h = 0; h < 2; ++h) {
            // Groups 0 to 2 belong to the first slot and 3 to 5 to the second: layer 2 uses groups
            // 2 and 5.
            const int group = layer + 3 * h;
            const std::vector<std::uint32_t>& list = batch.lists[static_cast<std::size_t>(g + 8 * h)];
            SlotRun& run = (h == 0 || sharedEntry) ? runs[0] : runs[1];
            const std::uint32_t buffer = core.mem_r32(kBufferIndex);
            const std::uint32_t offset = bucketOffset(buffer, group, g);
            const std::uint32_t head = kBucketHeads + 2 * offset;
            // A nonzero bucket word means that the game linked this bucket into the chain.
            if (core.mem_r32(kBucketWords + offset) != 0) {
                const std::uint32_t tail = core.mem_r32(kBucketTails + offset);
                const std::uint32_t next = nextNode(core, tail);
                if (next != run.link) {
                    tallow::error("kr-bg",
                                  "layer {} group {} bucket {}: the splice linked its tail 0x{:08X} to 0x{:08X}, not to "
                                  "0x{:08X}",
                                  layer, group, g, tail, next, run.link);
                    std::abort();
                }
                // The bucket's own sprites go in first, directly behind its tail. The pending runs
                // come from earlier buckets, so they follow, still ahead of the old link.
                if (!list.empty()) core.hostPackets().insertBefore(core, table, next, list);
                flushPending(core, table, run, batch.runWords);
                run.link = head;
            } else if (!list.empty()) {
                // A bucket the game left out: its draw mode travels with its sprites.
                const auto start = static_cast<std::uint32_t>(batch.runWords.size());
                const std::uint32_t n = core.mem_r8(head + 3);
                for (std::uint32_t i = 0; i < n; ++i)
                    batch.runWords.push_back(core.mem_r32(head + 4 + 4 * i));
                batch.runWords.insert(batch.runWords.end(), list.begin(), list.end());
                // Stored as offset and length, because the run words may move in memory as they
                // grow. Eight buckets for each of two slots can all be left out in one shared
                // chain, which is why there is room for 16.
                run.pending[run.pendingCount++] = {start, static_cast<std::uint32_t>(batch.runWords.size()) - start};
                ++emptyBuckets;
                emptySprites += list.size() / 3;
            }
        }
    }
    // Runs left out after the last linked bucket are still waiting here. If the game linked none,
    // the link is still the packet the entry led to before the splice.
    flushPending(core, table, runs[0], batch.runWords);
    flushPending(core, table, runs[1], batch.runWords);
    tallow::debug("kr-bg", "layer {} margin: {} sprites, {} in {} group(s) retail left empty; retail linked {} of its 1000",
                  layer, sprites, emptySprites, emptyBuckets, core.mem_r32(kLinkedCount));
    batch.end();
}

} // namespace kr::background
