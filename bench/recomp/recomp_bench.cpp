// Speed of guest code: CPU-bound guest kernels (a checksum loop, a quicksort, a matrix multiply: the
// tests' sources, built here as PS-X EXEs) run through the interpreter and as compiled code, reporting
// guest instructions per second and, for compiled code, its ratio to the interpreter; and the cost of
// compiling a block.
//
// Compiled code runs with RAM as plain memory ("direct"), with RAM behind callbacks as the machine's
// executor maps it ("callbacks": every store and every load from an unknown address through C), and
// with that map and a block-boundary hook as well ("executor": a call into C before every block). None of
// these runs reaches RAM and the scratchpad inline behind the gates as the executor's code does; only the
// compilation cost below is measured with those paths.
#include "guest_exe.h"
#include "recomp/blockcache.h"
#include "recomp/emitter.h"
#include "recomp/optimizer.h"
#include "recomp/recomp-private.h"
#include "recomp/recomp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using recomp_guest::Exe;
using recomp_guest::kMemOps;
using recomp_guest::read_exe;

// A machine with the standard map, the program loaded, ready to run from its entry.
struct Machine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
    std::vector<uint8_t> bios = std::vector<uint8_t>(0x80000);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(0x400);
    std::vector<uint8_t> hw = std::vector<uint8_t>(0x2000);
    recomp_memory_region maps[9] = {};
    recomp_ops ops = {};
    recomp_state* state = nullptr;
    const Exe& exe;
    uint32_t rounds;
    uint32_t last_block = 0;

    std::vector<uint32_t> ram_tags = std::vector<uint32_t>(0x200000 / 4);
    recomp_inline_access inline_access = {ram_tags.data()};

    // inline: RAM and scratchpad reached inline behind the gates, as the executor compiles them.
    Machine(const Exe& e, bool ram_callbacks, uint32_t r, bool hook = false, bool inline_paths = false)
        : exe(e), rounds(r) {
        const recomp_region_ops* mem = ram_callbacks ? &kMemOps : nullptr;
        maps[RECOMP_MAP_RAM] = {0, 0x200000, ram.data(), mem, nullptr};
        maps[RECOMP_MAP_BIOS] = {0x1fc00000, 0x80000, bios.data(), nullptr, nullptr};
        maps[RECOMP_MAP_SCRATCH] = {0x1f800000, 0x400, scratch.data(), mem, nullptr};
        maps[RECOMP_MAP_HW] = {0x1f801000, 0x2000, hw.data(), &kMemOps, nullptr};
        for (uint32_t i = 0; i < 3; ++i)
            maps[RECOMP_MAP_MIRROR1 + i] = {0x200000 * (i + 1), 0x200000, nullptr, nullptr,
                                            &maps[RECOMP_MAP_RAM]};
        ops.cop2_operation = [](recomp_state*, uint32_t) {};
        ops.enable_ram = [](recomp_state*, bool) {};
        if (hook) {
            ops.block_boundary = [](recomp_state*, uint32_t pc, uint32_t*, void* user) {
                *static_cast<uint32_t*>(user) = pc;
                return 0;
            };
            ops.block_boundary_user = &last_block;
        }
        if (inline_paths) ops.inline_access = &inline_access;
        state = recomp_init("zentrix", maps, 9, &ops);
    }
    ~Machine() { recomp_destroy(state); }

    // Puts the program's words and registers back (its data is rebuilt by the program itself).
    void reset() {
        std::memcpy(ram.data() + (exe.text & 0x1fffff), exe.bytes.data() + 0x800, exe.size);
        uint32_t io = 0x100000;
        std::memcpy(ram.data() + io, &rounds, 4);
        recomp_registers* r = recomp_get_registers(state);
        std::memset(r->gpr, 0, sizeof(r->gpr));
        r->gpr[28] = exe.gp;
        r->gpr[29] = exe.stack ? exe.stack : 0x801fff00;
        recomp_reset_cycle_count(state, 0);
    }

    // Runs to the final BREAK; returns the guest instructions run.
    uint64_t run(bool compiled) {
        reset();
        const recomp_execution_stats* st = recomp_get_execution_stats(state);
        uint64_t counted = st->compiled_instructions + st->fallback_instructions;
        if (compiled)
            recomp_execute(state, exe.pc, 0xfffffff0u);
        else
            recomp_run_interpreter(state, exe.pc, 0xfffffff0u);
        if (recomp_exit_flags(state) != RECOMP_EXIT_BREAK) return 0;
        if (compiled) return st->compiled_instructions + st->fallback_instructions - counted;
        return recomp_current_cycle_count(state) / 2;
    }
};

struct KernelInfo {
    const char* path;
    uint32_t rounds;
};

const std::map<std::string, KernelInfo>& kernels() {
    static const std::map<std::string, KernelInfo> k = {
        {"checksum", {GUEST_CHECKSUM_EXE, 8}},
        {"sort", {GUEST_SORT_EXE, 6}},
        {"matrix", {GUEST_MATRIX_EXE, 60}},
    };
    return k;
}

const Exe& exe_of(const std::string& name) {
    static std::map<std::string, Exe> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, read_exe(kernels().at(name).path)).first;
    return it->second;
}

// Guest instructions per second of the interpreter on a kernel, measured once.
double interpreter_rate(const std::string& name) {
    static std::map<std::string, double> rates;
    auto it = rates.find(name);
    if (it != rates.end()) return it->second;
    Machine m(exe_of(name), false, kernels().at(name).rounds);
    m.run(false);
    auto start = std::chrono::steady_clock::now();
    uint64_t n = m.run(false);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double rate = seconds > 0 ? static_cast<double>(n) / seconds : 0;
    rates[name] = rate;
    return rate;
}

// Runs the kernel once to warm up (building every block, and compiling it when compiled), then once per
// iteration; returns the guest instructions per second it measured (0 after an error).
double run_kernel(benchmark::State& st, const std::string& name, bool compiled, bool ram_callbacks,
                  bool hook = false) {
    const Exe& e = exe_of(name);
    if (!e.ok) {
        st.SkipWithError("guest program missing");
        return 0;
    }
    Machine m(e, ram_callbacks, kernels().at(name).rounds, hook);
    if (!m.state || m.run(compiled) == 0) {
        st.SkipWithError("the kernel did not run to its end");
        return 0;
    }
    uint64_t instructions = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : st)
        instructions += m.run(compiled);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double rate = seconds > 0 ? static_cast<double>(instructions) / seconds : 0;
    st.counters["guest_MIPS"] = rate * 1e-6;
    st.counters["guest_instr_per_run"] =
        static_cast<double>(instructions) / static_cast<double>(st.iterations());
    if (compiled) {
        const recomp_execution_stats& s = m.state->stats;
        st.counters["compiled_share"] =
            static_cast<double>(s.compiled_instructions) /
            static_cast<double>(s.compiled_instructions + s.fallback_instructions);
    }
    return rate;
}

void BM_Interpreter(benchmark::State& st, const char* name) {
    run_kernel(st, name, false, false);
}

void BM_Compiled(benchmark::State& st, const char* name, bool ram_callbacks, bool hook = false) {
    double rate = run_kernel(st, name, true, ram_callbacks, hook);
    double interp = interpreter_rate(name);
    if (rate > 0 && interp > 0) st.counters["x_interpreter"] = rate / interp;
}

// Seconds of CPU time this thread has run (the figures of a shared machine move less by it than by the
// wall clock).
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Compilation cost: every block of a kernel built, optimised and compiled again, for the recompiler alone
// (plain memory, no hook) or as the executor has it compiled (RAM behind callbacks, the hook, inline paths
// behind the gates). ns_per_guest_instr is scan, optimise and emit together; emit_ns_per_guest_instr the
// emission alone (both in thread CPU time); code_bytes_per_guest_instr the size of the code.
void BM_CompileBlocks(benchmark::State& st, const char* name, bool executor) {
    const Exe& e = exe_of(name);
    if (!e.ok) {
        st.SkipWithError("guest program missing");
        return;
    }
    Machine m(e, executor, kernels().at(name).rounds, executor, executor);
    m.run(true);
    std::vector<uint32_t> pcs;
    for (block* b : m.state->block_cache->buckets)
        for (; b; b = b->next)
            if (b->function) pcs.push_back(b->pc);
    uint64_t blocks = 0, ops = 0, bytes = 0;
    double emitting = 0, seconds = 0;
    for (auto _ : st) {
        // Freeing a block empties its own table entries.
        recomp_free_all_blocks(m.state->block_cache);
        const double start = thread_seconds();
        for (uint32_t pc : pcs) {
            block* b = recomp_get_block(m.state, pc);
            if (!b) continue;
            const double before = thread_seconds();
            int failed = recomp_compile_block(m.state->compiler_state, b);
            emitting += thread_seconds() - before;
            if (failed == 0) {
                ++blocks;
                ops += b->nb_ops;
                bytes += b->code_size;
            }
        }
        seconds += thread_seconds() - start;
    }
    st.counters["blocks"] = static_cast<double>(pcs.size());
    if (blocks) st.counters["us_per_block"] = seconds * 1e6 / static_cast<double>(blocks);
    if (ops) {
        st.counters["ns_per_guest_instr"] = seconds * 1e9 / static_cast<double>(ops);
        st.counters["emit_ns_per_guest_instr"] = emitting * 1e9 / static_cast<double>(ops);
        st.counters["code_bytes_per_guest_instr"] = static_cast<double>(bytes) / static_cast<double>(ops);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_Interpreter, checksum, "checksum")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, checksum_direct, "checksum", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, checksum_callbacks, "checksum", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, checksum_executor, "checksum", true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, sort, "sort")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, sort_direct, "sort", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, sort_callbacks, "sort", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, sort_executor, "sort", true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, matrix, "matrix")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, matrix_direct, "matrix", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, matrix_callbacks, "matrix", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compiled, matrix_executor, "matrix", true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, checksum, "checksum", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, checksum_executor, "checksum", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, sort, "sort", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, sort_executor, "sort", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, matrix, "matrix", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBlocks, matrix_executor, "matrix", true)->Unit(benchmark::kMillisecond);
