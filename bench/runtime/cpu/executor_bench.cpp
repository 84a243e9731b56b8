// Guest code through the recompiler alone and through the executor, so that the cost of the block-boundary
// hook and of the executor's segment accounting shows. Two small workloads: a loop that stays inside one
// block (few block boundaries) and a loop that calls a leaf function (three block boundaries per pass);
// items are guest instructions. And the recompiler benchmark's guest kernels (checksum, sort, matrix, the
// recompiler tests' sources) run through the executor, reporting guest MIPS as that benchmark does, so
// that its "compiled/callbacks" figures compare directly.
//
// The executor runs with a plain Game: an NTSC display, no stock services, and a kernel emulation with no
// interrupt handler installed. Device events come from the CD-ROM controller only when a case runs a read.
#include "cpu/execution.h"
#include "cpu/recomp_executor.h"
#include "psx/cd/cd_controller.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/game/psx_exe_image.h"
#include "psx/hle/platform_hle.h"
#include "psx/present/display_presenter.h"
#include "recomp/recomp.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Register numbers and the few encodings the workloads use.
constexpr std::uint32_t kV0 = 2, kT0 = 8, kS0 = 16, kRa = 31;
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return (9u << 26) | (rs << 21) | (rt << 16) | (static_cast<std::uint32_t>(imm) & 0xFFFF);
}
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return (rs << 21) | (rt << 16) | (rd << 11) | 0x21;
}
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t words) {
    return (5u << 26) | (rs << 21) | (rt << 16) | (static_cast<std::uint32_t>(words) & 0xFFFF);
}
constexpr std::uint32_t jal(std::uint32_t target) {
    return (3u << 26) | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t jr(std::uint32_t rs) {
    return (rs << 21) | 8;
}
constexpr std::uint32_t kNop = 0;
constexpr std::uint32_t kBreak = 0xD;

constexpr std::uint32_t kMain = 0x80010000;
constexpr std::uint32_t kLeaf = 0x80010100;
constexpr std::uint32_t kParking = 0x80010200;
constexpr std::int32_t kPasses = 20000;

enum Workload { kInnerLoop = 0, kCalls = 1 };

// Guest instructions of one run of a workload.
std::uint64_t instructionsOf(Workload workload) {
    return workload == kInnerLoop ? 1 + 4ull * kPasses + 2 : 1 + 8ull * kPasses + 2;
}

void writeWorkload(std::uint8_t* ram, Workload workload) {
    const auto put = [ram](std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t word : words) {
            std::memcpy(ram + (address & 0x1FFFFF), &word, 4);
            address += 4;
        }
    };
    if (workload == kInnerLoop) {
        put(kMain, {addiu(kT0, 0, kPasses), addiu(kT0, kT0, -1), addu(kV0, kV0, kT0), bne(kT0, 0, -3), kNop,
                    jr(kS0), kNop});
    } else {
        put(kMain, {addiu(kT0, 0, kPasses), jal(kLeaf), kNop, addiu(kT0, kT0, -1), bne(kT0, 0, -4), kNop,
                    jr(kS0), kNop});
        put(kLeaf, {addu(kV0, kV0, kT0), jr(kRa), kNop});
    }
    put(kParking, {kBreak, kNop});
}

// --- The recompiler alone
// ------------------------------------------------------------------------------------

struct RawRecompiler {
    explicit RawRecompiler(bool withHook) : ram(std::make_unique<std::uint8_t[]>(0x200000)) {
        std::memset(ram.get(), 0, 0x200000);
        map[0] = {0, 0x200000, ram.get(), nullptr, nullptr};
        ops.cop2_operation = [](recomp_state*, std::uint32_t) {};
        ops.enable_ram = [](recomp_state*, bool) {};
        if (withHook)
            ops.block_boundary = [](recomp_state*, std::uint32_t, std::uint32_t*, void*) { return 0; };
        state = recomp_init("bench", map.data(), map.size(), &ops);
    }
    ~RawRecompiler() { recomp_destroy(state); }

    std::uint64_t run() {
        recomp_registers* regs = recomp_get_registers(state);
        regs->gpr[kS0] = kParking;
        regs->gpr[kV0] = 0;
        recomp_reset_cycle_count(state, 0);
        recomp_execute(state, kMain, 0xFFFFFFF0u);
        return regs->gpr[kV0];
    }

    std::unique_ptr<std::uint8_t[]> ram;
    std::array<recomp_memory_region, 18> map{};
    recomp_ops ops{};
    recomp_state* state = nullptr;
};

void BM_Recompiler(benchmark::State& st) {
    const auto workload = static_cast<Workload>(st.range(0));
    RawRecompiler raw(st.range(1) != 0);
    writeWorkload(raw.ram.get(), workload);
    for (auto _ : st)
        benchmark::DoNotOptimize(raw.run());
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * instructionsOf(workload)));
}
BENCHMARK(BM_Recompiler)
    ->ArgNames({"calls", "hook"})
    ->Args({kInnerLoop, 0})
    ->Args({kInnerLoop, 1})
    ->Args({kCalls, 0})
    ->Args({kCalls, 1});

// --- Through the executor
// ------------------------------------------------------------------------------------

struct PlainRuntime : psx::game::GameRuntime {
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
};

void BM_Executor(benchmark::State& st) {
    const auto workload = static_cast<Workload>(st.range(0));
    const std::int64_t cdRead = st.range(1);
    PlainRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    Core& core = game->core;
    core.imageCatalog().activate("bench", {0x10000, 0x20000}, 1);
    writeWorkload(core.ram, workload);
    if (cdRead != 0) {
        // A double-speed read whose sectors nobody takes and whose responses raise no interrupt: a sector
        // event ends a segment every 225792 ticks.
        psx::cd::CdController& cd = game->cdController;
        cd.irqEnable = 0;
        cd.mode = 0x80;
        cd.continuousRead = 1;
        cd.scheduleSectorEvent();
    }
    const psx::cpu::ExecutionBudget budget{1ull << 40, 1ull << 40};
    for (auto _ : st) {
        core.regs.r[kS0] = kParking;
        core.regs.r[kRa] = kParking;
        core.regs.r[kV0] = 0;
        const psx::cpu::ExecutionResult result =
            core.recompExecutor().executeFunction(kMain, kParking, budget);
        if (!result.returned()) {
            st.SkipWithError(result.detail.c_str());
            break;
        }
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * instructionsOf(workload)));
}
// cdRead: 1 runs a CD-ROM read whose sector events end the recompiler's segments (0 = one segment per run).
BENCHMARK(BM_Executor)
    ->ArgNames({"calls", "cdRead"})
    ->Args({kInnerLoop, 0})
    ->Args({kInnerLoop, 1})
    ->Args({kCalls, 0})
    ->Args({kCalls, 1});

#ifdef GUEST_CHECKSUM_EXE
// --- The recompiler benchmark's kernels through the executor
// ------------------------------------------------

struct Kernel {
    const char* path;
    std::uint32_t rounds;
};

void BM_ExecutorKernel(benchmark::State& st, Kernel kernel) {
    std::ifstream file(kernel.path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    PlainRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    Core& core = game->core;
    const psx::cpu::PsxExeLoadResult loaded = psx::cpu::loadTopLevelPsxExe(core, bytes, "kernel");
    if (!loaded.identity) {
        st.SkipWithError(loaded.error.c_str());
        return;
    }
    const GuestRegisters start = core.regs;
    const psx::cpu::PsxExeImage& image = loaded.image;
    const std::vector<std::uint8_t> text(core.ram + image.textRamOffset, core.ram + image.textRamEnd);
    const psx::cpu::ExecutionBudget budget{1ull << 40, 1ull << 40};
    // Puts the program and its registers back, then runs it to its final break.
    const auto run = [&]() -> std::uint64_t {
        std::memcpy(core.ram + image.textRamOffset, text.data(), text.size());
        std::memcpy(core.ram + 0x100000, &kernel.rounds, 4);
        core.regs = start;
        const std::uint64_t before = core.recompExecutor().counters().executedInstructions;
        const psx::cpu::ExecutionResult result = core.recompExecutor().executeUntilExit(core.regs.pc, budget);
        if (result.reason != psx::cpu::ExecutionExitReason::hostService) return 0;
        return core.recompExecutor().counters().executedInstructions - before;
    };
    if (run() == 0) {
        st.SkipWithError("the kernel did not run to its end");
        return;
    }
    std::uint64_t instructions = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : st)
        instructions += run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    st.counters["guest_MIPS"] = seconds > 0 ? static_cast<double>(instructions) / seconds * 1e-6 : 0;
    st.counters["guest_instr_per_run"] =
        static_cast<double>(instructions) / static_cast<double>(st.iterations());
}
BENCHMARK_CAPTURE(BM_ExecutorKernel, checksum, Kernel{GUEST_CHECKSUM_EXE, 8});
BENCHMARK_CAPTURE(BM_ExecutorKernel, sort, Kernel{GUEST_SORT_EXE, 6});
BENCHMARK_CAPTURE(BM_ExecutorKernel, matrix, Kernel{GUEST_MATRIX_EXE, 60});
#endif

} // namespace
