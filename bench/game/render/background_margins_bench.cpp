// One background layer's margins on a 16:9 picture (54 more columns each side, fine scroll 5: 4 columns
// left and 3 right over 16 rows; the layer does not loop, so the leftmost column lies before its start and
// draws nothing), every cell of the layer a tile, its buckets spread over both groups and half of
// them left out by the game: WideBackground::drawLayer alone, and drawLayer followed by the splice that
// registers the sprites as host packets (the frame's registrations dropped again after each iteration).
#include "render/background_tiles.h"
#include "runtime/runtime.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/gpu/host_packets.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

namespace bg = kr::background;

constexpr std::uint32_t kBuffer = 0x80166c10;
constexpr std::uint32_t kTable = kBuffer + 156;
constexpr std::uint32_t kBlockMapAt = 0x80150000;
constexpr std::uint32_t kBlockDataAt = 0x80151000;
constexpr std::uint32_t kDescriptorsAt = 0x80154000;
constexpr auto kStore = psx::cpu::ExecutableWriteSource::debugger;
constexpr int kLayer = 1;

struct Scene {
    Scene() : game(std::make_unique<Game>(runtime)) {
        Core& core = game->core;
        const auto w32 = [&](std::uint32_t a, std::uint32_t v) { core.mem_w32(a, v, kStore); };
        w32(bg::kDisplayBuffer, kBuffer);
        w32(bg::kBufferIndex, 0);
        w32(bg::kBlockMap, kBlockMapAt);
        w32(bg::kBlockData, kBlockDataAt);
        w32(bg::kDescriptors, kDescriptorsAt);
        w32(bg::kTileArenaCursor, 0x80158000);
        core.mem_w8(bg::kBlocksPerRow, 2, kStore);
        core.mem_w16(bg::kLayerMapBytes, 16, kStore);
        core.mem_w8(kBlockMapAt + 16 * kLayer, 0, kStore);
        core.mem_w8(kBlockMapAt + 16 * kLayer + 1, 1, kStore);
        const std::uint32_t record = bg::kLayerRecords + bg::kLayerRecordSize * kLayer;
        core.mem_w8(record + bg::kFirstSlot, 3, kStore);
        core.mem_w8(record + bg::kSecondSlot, 4, kStore);
        core.mem_w8(record + bg::kLastBlockColumn, 1, kStore);
        core.mem_w16(record + bg::kScrollX, 53, kStore);
        // Down every column the tiles run through all 16 descriptors, odd rows in the second group.
        for (std::uint32_t i = 0; i < 512; ++i) {
            const std::uint32_t row = (i / 16) % 16, column = i % 16;
            core.mem_w16(kBlockDataAt + 2 * i, static_cast<std::uint16_t>((1 + (row + column) % 16) | (row & 1) << 15),
                         kStore);
        }
        for (std::uint32_t tile = 1; tile <= 16; ++tile)
            w32(kDescriptorsAt + 4 * tile, (tile % 8) << 24);
        for (std::uint32_t slot = 0; slot < 12; ++slot) {
            const std::uint32_t e = kBuffer + 112 + 4 * slot;
            w32(e, slot == 0 ? 0x00FFFFFF : ((e - 4) & 0xFFFFFF));
        }
        // Buckets 0 to 3 of both groups linked as the game's splice leaves them; 4 to 7 left out.
        slots = bg::spliceSlots(core, kLayer);
        for (std::uint32_t h = 0; h < 2; ++h) {
            std::uint32_t link = slots.links[h];
            const std::uint32_t group = kLayer + 3 * h;
            for (std::uint32_t bucket = 0; bucket < 8; ++bucket) {
                const std::uint32_t offset = 32 * group + 4 * bucket;
                const std::uint32_t head = bg::kBucketHeads + 2 * offset;
                w32(head + 4, 0xE1000000 | bucket);
                w32(bg::kBucketWords + offset, bucket < 4 ? 1 : 0);
                w32(bg::kBucketTails + offset, head);
                w32(head, bucket < 4 ? (0x01000000 | (link & 0xFFFFFF)) : 0x01FFFFFF);
                if (bucket < 4) link = head;
            }
        }
    }

    kr::Runtime runtime;
    std::unique_ptr<Game> game;
    bg::SpliceSlots slots;
    const bg::WideBackground wide{{54, 54}, {0, 0, 0}};
};

void BM_DrawLayer(benchmark::State& state) {
    Scene scene;
    Core& core = scene.game->core;
    bg::MarginBatch batch;
    std::size_t words = 0;
    for (auto _ : state) {
        batch.end();
        scene.wide.drawLayer(core, {kLayer, 0x80158000}, batch);
        benchmark::DoNotOptimize(batch.lists.data());
    }
    for (const auto& list : batch.lists)
        words += list.size();
    state.counters["sprites"] = static_cast<double>(words / 3);
}
BENCHMARK(BM_DrawLayer);

void BM_DrawAndSpliceLayer(benchmark::State& state) {
    Scene scene;
    Core& core = scene.game->core;
    bg::MarginBatch batch;
    std::size_t registered = 0;
    for (auto _ : state) {
        scene.wide.drawLayer(core, {kLayer, 0x80158000}, batch);
        bg::spliceMargins(core, kLayer, scene.slots, batch);
        registered = core.hostPackets().packets().size();
        core.hostPackets().discard(kTable);
    }
    state.counters["packets"] = static_cast<double>(registered);
}
BENCHMARK(BM_DrawAndSpliceLayer);

} // namespace

BENCHMARK_MAIN();
