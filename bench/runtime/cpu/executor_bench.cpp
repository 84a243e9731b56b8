// Guest code through the recompiler alone and through the executor, so that the cost of the block-boundary
// hook and of the executor's segment accounting shows. Two small workloads: a loop that stays inside one
// block (few block boundaries) and a loop that calls a leaf function (three block boundaries per pass);
// items are guest instructions. And the recompiler benchmark's guest kernels (checksum, sort, matrix, the
// recompiler tests' sources) run four ways: interpreted, through the recompiler alone (plain memory, no
// hook), through the executor, and compiled for the host from the same C files (gcc -O2
// -fno-tree-vectorize), each alone for its rate and side by side in BM_KernelPaired, which prints the
// ratios from rounds that run all four ways one after the other. Rates are taken on the thread's CPU time, so
// that time the machine gives other work between the ways of one round does not count against one of them.
//
// The executor runs with a plain Game: an NTSC display, no stock services, and a kernel emulation with no
// interrupt handler installed. Device events come from the CD-ROM controller only when a case runs a read.
#include "cpu/execution.h"
#include "cpu/recomp_executor.h"
#include "cpu/recomp_executor_impl.h"
#include "psx/cd/cd_controller.h"
#include "psx/core/core.h"
#include "psx/debug/store_watch.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/game/psx_exe_image.h"
#include "psx/hle/platform_hle.h"
#include "psx/present/display_presenter.h"
#include "recomp/recomp.h"
#include "tallow/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The calling thread's CPU time.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
    // The counters start after a first run, which builds the blocks.
    core.regs.r[kS0] = kParking;
    core.regs.r[kRa] = kParking;
    core.recompExecutor().executeFunction(kMain, kParking, budget);
    const recomp_execution_stats* stats = recomp_get_execution_stats(core.recompExecutor().implementation().state);
    const std::uint64_t entriesBefore = stats != nullptr ? stats->compiled_entries : 0;
    const std::uint64_t hookCallsBefore = stats != nullptr ? stats->boundary_calls : 0;
    const std::uint64_t returnHitsBefore = stats != nullptr ? stats->return_hits : 0;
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
    // Every block entry counts, a loop's back edge inside one block as well: the inner loop enters its block
    // once a pass, the calls three times (the leaf, the return, the call's block).
    if (stats != nullptr && st.iterations() > 0) {
        const auto runs = static_cast<double>(st.iterations()) * kPasses;
        st.counters["entries_per_pass"] = static_cast<double>(stats->compiled_entries - entriesBefore) / runs;
        st.counters["hook_calls_per_pass"] = static_cast<double>(stats->boundary_calls - hookCallsBefore) / runs;
        // Counted only with the statistics channel on (ZENTRIX_DEBUG=perf), which the hits cost a little.
        if (tallow::channel_on("perf"))
            st.counters["return_hits_per_pass"] = static_cast<double>(stats->return_hits - returnHitsBefore) / runs;
    }
}
// cdRead: 1 runs a CD-ROM read whose sector events end the recompiler's segments (0 = one segment per run).
BENCHMARK(BM_Executor)
    ->ArgNames({"calls", "cdRead"})
    ->Args({kInnerLoop, 0})
    ->Args({kInnerLoop, 1})
    ->Args({kCalls, 0})
    ->Args({kCalls, 1});

// A loop of byte, halfword and word stores into RAM and a word store into the scratchpad, through the
// executor with its blocks warm. watch: 0 runs with no store watch ever armed, 1 with a watch armed over a
// range the loop never writes (every store gives way to the callbacks), 2 with a watch armed and disarmed
// again before the runs (the stores go inline as in 0). Items are guest instructions.
constexpr std::uint32_t kStoreLoop = 0x80010400;
constexpr std::uint32_t kA0 = 4, kA1 = 5;
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) {
    return (15u << 26) | (rt << 16) | (imm & 0xFFFF);
}
constexpr std::uint32_t store(std::uint32_t op, std::uint32_t rt, std::int32_t offset, std::uint32_t base) {
    return (op << 26) | (base << 21) | (rt << 16) | (static_cast<std::uint32_t>(offset) & 0xFFFF);
}
constexpr std::uint32_t kSb = 0x28, kSh = 0x29, kSw = 0x2B;
constexpr std::uint64_t kStoreLoopInstructions = 3 + 7ull * kPasses + 2;

void BM_ExecutorStores(benchmark::State& st) {
    const std::int64_t watch = st.range(0);
    PlainRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    Core& core = game->core;
    core.imageCatalog().activate("bench", {0x10000, 0x20000}, 1);
    const std::uint32_t words[] = {lui(kA0, 0x8010),
                                   lui(kA1, 0x1F80),
                                   addiu(kT0, 0, kPasses),
                                   store(kSb, kT0, 0, kA0),
                                   store(kSh, kT0, 2, kA0),
                                   store(kSw, kT0, 4, kA0),
                                   store(kSw, kT0, 8, kA1),
                                   addiu(kT0, kT0, -1),
                                   bne(kT0, 0, -6),
                                   kNop,
                                   jr(kS0),
                                   kNop};
    std::memcpy(core.ram + (kStoreLoop & 0x1FFFFF), words, sizeof words);
    std::memcpy(core.ram + (kParking & 0x1FFFFF), std::array<std::uint32_t, 2>{kBreak, kNop}.data(), 8);
    const psx::cpu::ExecutionBudget budget{1ull << 40, 1ull << 40};
    const auto runOnce = [&] {
        core.regs.r[kS0] = kParking;
        core.regs.r[kRa] = kParking;
        return core.recompExecutor().executeFunction(kStoreLoop, kParking, budget);
    };
    if (watch != 0) core.storeWatch().arm({0x80180000, 0x80180010});
    // Two runs build the blocks and make their writer known.
    runOnce();
    runOnce();
    if (watch == 2) core.storeWatch().arm({0, 0});
    const recomp_execution_stats* stats = recomp_get_execution_stats(core.recompExecutor().implementation().state);
    const std::uint64_t inlineBefore = stats->inline_ram_stores + stats->inline_scratch_stores;
    for (auto _ : st) {
        const psx::cpu::ExecutionResult result = runOnce();
        if (!result.returned()) {
            st.SkipWithError(result.detail.c_str());
            break;
        }
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kStoreLoopInstructions));
    if (st.iterations() > 0)
        st.counters["inline_stores_per_pass"] =
            static_cast<double>(stats->inline_ram_stores + stats->inline_scratch_stores - inlineBefore) /
            (static_cast<double>(st.iterations()) * kPasses);
}
BENCHMARK(BM_ExecutorStores)->ArgName("watch")->Arg(0)->Arg(1)->Arg(2);

#ifdef GUEST_CHECKSUM_EXE
// --- The recompiler benchmark's kernels: interpreted, through the recompiler alone, through the executor,
// and compiled for the host from the same C files
// ------------------------------------------------------------------------------------------------------

struct Kernel {
    const char* name;
    const char* path;
    std::uint32_t rounds;
    int (*native)();
    volatile std::uint32_t* nativeIo;
};

enum class KernelMode { interpreted = 0, recompiler = 1, executor = 2, native = 3 };

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t w = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&w, bytes.data() + at, 4);
    return w;
}

// A recompiler state with plain RAM and scratchpad (no callbacks, no hook) holding the program.
struct RawKernel {
    explicit RawKernel(const Kernel& k) : kernel(k), bytes(readFile(k.path)) {
        ram.resize(0x200000);
        bios.resize(0x80000);
        scratch.resize(0x400);
        map[RECOMP_MAP_RAM] = {0, 0x200000, ram.data(), nullptr, nullptr};
        map[RECOMP_MAP_BIOS] = {0x1FC00000, 0x80000, bios.data(), nullptr, nullptr};
        map[RECOMP_MAP_SCRATCH] = {0x1F800000, 0x400, scratch.data(), nullptr, nullptr};
        for (std::uint32_t i = 0; i < 3; ++i)
            map[RECOMP_MAP_MIRROR1 + i] = {0x200000 * (i + 1), 0x200000, nullptr, nullptr, &map[RECOMP_MAP_RAM]};
        ops.cop2_operation = [](recomp_state*, std::uint32_t) {};
        ops.enable_ram = [](recomp_state*, bool) {};
        state = recomp_init("bench", map.data(), RECOMP_MAP_MIRROR3 + 1, &ops);
    }
    ~RawKernel() { recomp_destroy(state); }
    RawKernel(const RawKernel&) = delete;
    RawKernel& operator=(const RawKernel&) = delete;

    // Runs the program to its final break; answers the guest instructions run (0 when it did not end so).
    std::uint64_t run(bool compiled) {
        const std::uint32_t pc = word(bytes, 0x10), gp = word(bytes, 0x14), text = word(bytes, 0x18);
        const std::uint32_t size = word(bytes, 0x1C), stack = word(bytes, 0x30);
        if (state == nullptr || bytes.size() < 0x800 + std::size_t{size}) return 0;
        std::memcpy(ram.data() + (text & 0x1FFFFF), bytes.data() + 0x800, size);
        std::memcpy(ram.data() + 0x100000, &kernel.rounds, 4);
        recomp_registers* r = recomp_get_registers(state);
        std::memset(r->gpr, 0, sizeof r->gpr);
        r->gpr[28] = gp;
        r->gpr[29] = stack != 0 ? stack : 0x801FFF00;
        recomp_reset_cycle_count(state, 0);
        const recomp_execution_stats* st = recomp_get_execution_stats(state);
        const std::uint64_t before = st->compiled_instructions + st->fallback_instructions;
        if (compiled)
            recomp_execute(state, pc, 0xFFFFFFF0u);
        else
            recomp_run_interpreter(state, pc, 0xFFFFFFF0u);
        if (recomp_exit_flags(state) != RECOMP_EXIT_BREAK) return 0;
        if (compiled) return st->compiled_instructions + st->fallback_instructions - before;
        return recomp_current_cycle_count(state) / 2;
    }

    const Kernel& kernel;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> ram, bios, scratch;
    std::array<recomp_memory_region, RECOMP_MAP_MIRROR3 + 1> map{};
    recomp_ops ops{};
    recomp_state* state = nullptr;
};

// Block entries through the executor (every entry: a loop's back edge inside one block too), and how many of
// them called the block-boundary hook in C or replayed a call or a return.
struct EntryCounts {
    std::uint64_t entries = 0, hookCalls = 0, replays = 0;
};

// The shares of the entries between two counts, and the entries per run.
void setEntryCounters(benchmark::State& st, const EntryCounts& before, const EntryCounts& after, double runs) {
    if (after.entries <= before.entries || runs <= 0) return;
    const auto entries = static_cast<double>(after.entries - before.entries);
    st.counters["hook_share"] = static_cast<double>(after.hookCalls - before.hookCalls) / entries;
    st.counters["replay_share"] = static_cast<double>(after.replays - before.replays) / entries;
    st.counters["entries_per_run"] = entries / runs;
}

// The program through the executor of a plain Game.
struct ExecutorKernel {
    explicit ExecutorKernel(const Kernel& k) : kernel(k), game(std::make_unique<Game>(runtime)) {
        Core& core = game->core;
        const psx::cpu::PsxExeLoadResult loaded = psx::cpu::loadTopLevelPsxExe(core, readFile(k.path), "kernel");
        if (!loaded.identity) {
            error = loaded.error;
            return;
        }
        start = core.regs;
        image = loaded.image;
        text.assign(core.ram + image.textRamOffset, core.ram + image.textRamEnd);
    }

    // Puts the program and its registers back, then runs it to its final break.
    std::uint64_t run() {
        if (!error.empty()) return 0;
        Core& core = game->core;
        std::memcpy(core.ram + image.textRamOffset, text.data(), text.size());
        std::memcpy(core.ram + 0x100000, &kernel.rounds, 4);
        core.regs = start;
        const psx::cpu::ExecutionBudget budget{1ull << 40, 1ull << 40};
        const std::uint64_t before = core.recompExecutor().counters().executedInstructions;
        const psx::cpu::ExecutionResult result = core.recompExecutor().executeUntilExit(core.regs.pc, budget);
        if (result.reason != psx::cpu::ExecutionExitReason::hostService) return 0;
        return core.recompExecutor().counters().executedInstructions - before;
    }

    EntryCounts entryCounts() {
        recomp_state* state = game->core.recompExecutor().implementation().state;
        if (state == nullptr) return {};
        const recomp_execution_stats* s = recomp_get_execution_stats(state);
        return {s->compiled_entries, s->boundary_calls, s->boundary_replays};
    }

    const Kernel& kernel;
    PlainRuntime runtime;
    std::unique_ptr<Game> game;
    GuestRegisters start{};
    psx::cpu::PsxExeImage image{};
    std::vector<std::uint8_t> text;
    std::string error;
};

// One benchmark per kernel and way of running it, for its rate alone (ratios come from BM_KernelPaired,
// which times the ways of running a kernel side by side).
void BM_Kernel(benchmark::State& st, Kernel kernel, KernelMode mode) {
    std::unique_ptr<RawKernel> raw;
    std::unique_ptr<ExecutorKernel> exec;
    if (mode == KernelMode::interpreted || mode == KernelMode::recompiler) raw = std::make_unique<RawKernel>(kernel);
    if (mode == KernelMode::executor) exec = std::make_unique<ExecutorKernel>(kernel);
    const std::uint64_t guestPerRun = RawKernel(kernel).run(false);
    const auto once = [&]() -> std::uint64_t {
        switch (mode) {
        case KernelMode::interpreted:
            return raw->run(false);
        case KernelMode::recompiler:
            return raw->run(true);
        case KernelMode::executor:
            return exec->run();
        case KernelMode::native:
            kernel.nativeIo[0] = kernel.rounds;
            kernel.native();
            return kernel.nativeIo[2] == kernel.rounds ? guestPerRun : 0;
        }
        return 0;
    };
    if (guestPerRun == 0 || once() == 0) {
        st.SkipWithError("the kernel did not run to its end");
        return;
    }
    const auto entryCounts = [&]() -> EntryCounts { return exec ? exec->entryCounts() : EntryCounts{}; };
    const EntryCounts countsBefore = entryCounts();
    std::uint64_t instructions = 0;
    const double begin = threadSeconds();
    for (auto _ : st)
        instructions += once();
    const double seconds = threadSeconds() - begin;
    const double rate = seconds > 0 ? static_cast<double>(instructions) / seconds : 0;
    st.counters["guest_MIPS"] = rate * 1e-6;
    st.counters["guest_instr_per_run"] = static_cast<double>(instructions) / static_cast<double>(st.iterations());
    if (mode != KernelMode::executor || rate <= 0) return;
    // Of the block entries, the share that called the hook, and the share that replayed a call or a return.
    const EntryCounts countsAfter = entryCounts();
    setEntryCounters(st, countsBefore, countsAfter, static_cast<double>(st.iterations()));
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The four ways of running a kernel side by side: each iteration is one round that runs the kernel once
// each way, in an order that turns by one every round (so that no way always runs after the same other),
// and takes the ratios of that round's rates. Beside the count of rounds, the executor's median rate and its
// block-entry counters, the counters are the medians of the rounds' ratios: the executor to the interpreter
// (goal at least 20), to the recompiler alone, and how many times native code (-O2 -fno-tree-vectorize) is
// faster than the executor (goal at most 3). The rates of one round come from the same moment of the
// machine's load, so its ratios hold where the rates drift.
void BM_KernelPaired(benchmark::State& st, Kernel kernel) {
    // One recompiler state each for the interpreter and for compiled code, as in BM_Kernel.
    RawKernel interpreted(kernel), compiled(kernel);
    ExecutorKernel exec(kernel);
    const std::uint64_t guestPerRun = RawKernel(kernel).run(false);
    const auto run = [&](KernelMode mode) -> std::uint64_t {
        switch (mode) {
        case KernelMode::interpreted:
            return interpreted.run(false);
        case KernelMode::recompiler:
            return compiled.run(true);
        case KernelMode::executor:
            return exec.run();
        case KernelMode::native:
            kernel.nativeIo[0] = kernel.rounds;
            kernel.native();
            return kernel.nativeIo[2] == kernel.rounds ? guestPerRun : 0;
        }
        return 0;
    };
    constexpr KernelMode kModes[] = {KernelMode::interpreted, KernelMode::recompiler, KernelMode::executor,
                                     KernelMode::native};
    for (KernelMode mode : kModes) {
        if (guestPerRun == 0 || run(mode) == 0) {
            st.SkipWithError("the kernel did not run to its end");
            return;
        }
    }
    std::vector<double> xInterpreter, ofRecompiler, nativeFaster, executorRates;
    std::size_t round = 0, executorRuns = 0;
    const EntryCounts countsBefore = exec.entryCounts();
    for (auto _ : st) {
        double rate[4] = {};
        for (std::size_t k = 0; k < 4; ++k) {
            const KernelMode mode = kModes[(round + k) % 4];
            const double begin = threadSeconds();
            const std::uint64_t instructions = run(mode);
            const double seconds = threadSeconds() - begin;
            rate[static_cast<int>(mode)] = seconds > 0 ? static_cast<double>(instructions) / seconds : 0;
            if (mode == KernelMode::executor) ++executorRuns;
        }
        ++round;
        const double executor = rate[static_cast<int>(KernelMode::executor)];
        if (executor <= 0) continue;
        executorRates.push_back(executor);
        xInterpreter.push_back(executor / rate[static_cast<int>(KernelMode::interpreted)]);
        ofRecompiler.push_back(executor / rate[static_cast<int>(KernelMode::recompiler)]);
        nativeFaster.push_back(rate[static_cast<int>(KernelMode::native)] / executor);
    }
    st.counters["rounds"] = static_cast<double>(round);
    st.counters["executor_guest_MIPS"] = median(executorRates) * 1e-6;
    st.counters["x_interpreter"] = median(xInterpreter);
    st.counters["of_recompiler"] = median(ofRecompiler);
    st.counters["native_x_faster"] = median(nativeFaster);
    setEntryCounters(st, countsBefore, exec.entryCounts(), static_cast<double>(executorRuns));
}

} // namespace

extern "C" {
int checksum_native_main(void);
int sort_native_main(void);
int matrix_native_main(void);
volatile std::uint32_t checksum_native_io[4];
volatile std::uint32_t sort_native_io[4];
volatile std::uint32_t matrix_native_io[4];
}

namespace {

const Kernel kChecksum{"checksum", GUEST_CHECKSUM_EXE, 8, checksum_native_main, checksum_native_io};
const Kernel kSort{"sort", GUEST_SORT_EXE, 6, sort_native_main, sort_native_io};
const Kernel kMatrix{"matrix", GUEST_MATRIX_EXE, 60, matrix_native_main, matrix_native_io};

#define ZENTRIX_KERNEL_BENCHMARKS(kernel)                                                                     \
    BENCHMARK_CAPTURE(BM_Kernel, kernel##_interpreted, k##kernel, KernelMode::interpreted)                    \
        ->Unit(benchmark::kMillisecond);                                                                        \
    BENCHMARK_CAPTURE(BM_Kernel, kernel##_recompiler, k##kernel, KernelMode::recompiler)                      \
        ->Unit(benchmark::kMillisecond);                                                                        \
    BENCHMARK_CAPTURE(BM_Kernel, kernel##_executor, k##kernel, KernelMode::executor)                          \
        ->Unit(benchmark::kMillisecond);                                                                        \
    BENCHMARK_CAPTURE(BM_Kernel, kernel##_native, k##kernel, KernelMode::native)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_KernelPaired, kernel, k##kernel)->Unit(benchmark::kMillisecond)->MinTime(3.0);
ZENTRIX_KERNEL_BENCHMARKS(Checksum)
ZENTRIX_KERNEL_BENCHMARKS(Sort)
ZENTRIX_KERNEL_BENCHMARKS(Matrix)
#undef ZENTRIX_KERNEL_BENCHMARKS
#endif

} // namespace
