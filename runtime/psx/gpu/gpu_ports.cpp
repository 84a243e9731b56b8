// GP1 port writes and DMA channel 2 in block and linked-list mode.
#include "psx/gpu/gpu_ports.h"

#include "psx/config/diagnostic_config.h"
#include "psx/core/core.h"
#include "psx/debug/scene_dump.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/ordering_table.h"
#include "psx/present/owner_ledger.h"

namespace psx::gpu {

namespace {

// Carries GP1 writes and DMA channel 2 transfers of the emulated machine to its GpuDevice. A GP1
// write takes the emulated clock along, a linked list goes to submitOrderingTable, and a block
// transfer steps through guest RAM one word at a time, feeding gp0 or storing what read returns.
// Without a Game the clock and the display field are 0 and no present runs.
constexpr std::uint32_t kRamKey = 0x1FFFFC;
constexpr std::uint32_t kKseg0 = 0x80000000u;

} // namespace

std::uint64_t displayFieldOf(const Core& core) {
    return core.game != nullptr ? core.game->timing.displayField().field : 0;
}

void showIfDue(Core& core) {
    if (core.game != nullptr) core.game->presenter.showIfDue();
}

void gp1Write(Core& core, std::uint32_t value) {
    const psx::frame::CpuTicks now = core.game != nullptr ? core.game->timing.emulatedCpuTicks() : 0;
    core.gpuDevice().gp1(value, now);
}

void dma2LinkedList(Core& core, std::uint32_t address) {
    core.lastOrderingTable = address & kRamKey;
    if (core.game != nullptr &&
        static_cast<long>(core.game->presenter.builds) == psx::config::gpu_scene_dump_frame())
        psx::debug::logScene(core, address);
    submitOrderingTable(core, core.gpuDevice(), address);
}

void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool toGpu) {
    GpuDevice& gpu = core.gpuDevice();
    std::uint32_t writer = 0;
    if (toGpu) {
        writer = core.ownerLedger.port(psx::present::WriterKind::blockDma);
        gpu.noteDrawEntry(static_cast<std::uint32_t>(displayFieldOf(core)));
    }
    // Rounds down to whole words: a length of 10 bytes moves 2 words.
    const std::uint32_t words = span.length >> 2;
    std::uint32_t address = span.address & kRamKey;
    std::uint32_t inBlock = 0;
    // The mask keeps bits 2 to 20, so the address stays word aligned and wraps within 2 MB: after
    // 0x1FFFFC the next step gives 0x200000, which masks to 0.
    for (std::uint32_t i = 0; i < words; ++i, address = (address + 4) & kRamKey) {
        if (blockWords != 0) {
            if (inBlock == 0) showIfDue(core);
            if (++inBlock == blockWords) inBlock = 0;
        }
        const std::uint32_t at = address | kKseg0;
        if (toGpu)
            gpu.gp0(core.mem_r32(at), Gp0Origin{at, 0, writer, std::nullopt});
        else
            core.mem_w32(at, gpu.read(), psx::cpu::ExecutableWriteSource::mapped_store);
    }
}

} // namespace psx::gpu
