// Emission speed of the code-emission layer: the recompiler builds thousands of blocks while a game
// boots, each a state of a few dozen instructions that is emitted once and kept.
#include "jit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

int64_t service(int64_t a, int64_t b, int64_t c) {
    return a + b + c;
}

// A block as the recompiler shapes one for ten guest instructions: 30 instructions in a trampoline
// frame, with names and notes, register loads and stores against the state, a counter increment, a
// C call with cycle synchronisation, a local backward branch and a jump back to the dispatcher.
jit_state_t* build_block(void* dispatcher) {
    jit_state_t* j = jit_new_state();
    jit_prolog(j);
    jit_tramp(j, 256);
    jit_node_t* start = jit_label(j);
    jit_name(j, "rec_ADDIU");
    jit_note(j, __FILE__, __LINE__);
    jit_ldxi_i(j, JIT_V0, JIT_V4, 4 * 4); // 1
    jit_addi(j, JIT_V0, JIT_V0, 0x20);    // 2
    jit_name(j, "rec_LW");
    jit_note(j, __FILE__, __LINE__);
    jit_andi(j, JIT_R1, JIT_V0, 0x1FFFFF); // 3
    jit_addi(j, JIT_R1, JIT_R1, 0x10000);  // 4
    jit_ldxi_i(j, JIT_V1, JIT_R1, 8);      // 5
    jit_name(j, "rec_SLL");
    jit_lshi(j, JIT_V2, JIT_V1, 2); // 6
    jit_name(j, "rec_ADDU");
    jit_addr(j, JIT_V3, JIT_V2, JIT_V0); // 7
    jit_name(j, "rec_SLTU");
    jit_ltr_u(j, JIT_R2, JIT_V3, JIT_V1); // 8
    jit_ldxi_l(j, JIT_R1, JIT_V4, 0x300); // 9  counter increment
    jit_addi(j, JIT_R1, JIT_R1, 1);       // 10
    jit_stxi_l(j, 0x300, JIT_V4, JIT_R1); // 11
    jit_name(j, "rec_SW");
    jit_stxi_i(j, 4 * 8, JIT_V4, JIT_V3);             // 12
    jit_ldxi_i(j, JIT_R1, JIT_V4, 0x214);             // 13 cycle sync before the call
    jit_subr(j, JIT_R1, JIT_R1, JIT_R0);              // 14
    jit_stxi_i(j, 0x210, JIT_V4, JIT_R1);             // 15
    jit_prepare(j);                                   // 16
    jit_pushargr(j, JIT_V4);                          // 17
    jit_pushargr(j, JIT_V3);                          // 18
    jit_pushargi(j, 0x8C820004);                      // 19
    jit_finishi(j, reinterpret_cast<void*>(service)); // 20
    jit_retval_i(j, JIT_V2);                          // 21
    jit_ldxi_i(j, JIT_R0, JIT_V4, 0x214);             // 22 cycle sync after the call
    jit_ldxi_i(j, JIT_R1, JIT_V4, 0x210);             // 23
    jit_subr(j, JIT_R0, JIT_R0, JIT_R1);              // 24
    jit_name(j, "rec_BNE");
    jit_subi(j, JIT_R0, JIT_R0, 12);                // 25
    jit_node_t* skip = jit_beqr(j, JIT_V2, JIT_V3); // 26
    jit_patch_at(j, jit_bgti(j, JIT_R0, 0), start); // 27
    jit_patch(j, skip);
    jit_stxi_i(j, 4 * 2, JIT_V4, JIT_V2);      // 28
    jit_movi(j, JIT_V0, 0x80010040);           // 29
    jit_patch_abs(j, jit_jmpi(j), dispatcher); // 30
    jit_ret(j);
    jit_epilog(j);
    return j;
}

// Any executable address serves as the dispatcher: the code is emitted, never run.
void* dispatcher_stand_in() {
    return reinterpret_cast<void*>(&service);
}

void BM_EmitBlock(benchmark::State& state) {
    void* dispatcher = dispatcher_stand_in();
    for (auto _ : state) {
        jit_state_t* j = build_block(dispatcher);
        jit_set_data(j, nullptr, 0, JIT_DISABLE_DATA | JIT_DISABLE_NOTE);
        void* code = jit_emit(j);
        benchmark::DoNotOptimize(code);
        jit_clear_state(j);
        jit_destroy_state(j);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("blocks; ns per block = time");
}
BENCHMARK(BM_EmitBlock);

// The same with a few thousand blocks alive, as during a boot: code stays in the arena while the
// oldest blocks are released.
void BM_EmitBlockWithLiveBlocks(benchmark::State& state) {
    void* dispatcher = dispatcher_stand_in();
    std::vector<jit_state_t*> live(static_cast<size_t>(state.range(0)), nullptr);
    size_t next = 0;
    for (auto _ : state) {
        jit_state_t* j = build_block(dispatcher);
        jit_set_data(j, nullptr, 0, JIT_DISABLE_DATA | JIT_DISABLE_NOTE);
        benchmark::DoNotOptimize(jit_emit(j));
        jit_clear_state(j);
        if (live[next] != nullptr) jit_destroy_state(live[next]);
        live[next] = j;
        next = (next + 1) % live.size();
    }
    for (jit_state_t* j : live)
        jit_destroy_state(j);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitBlockWithLiveBlocks)->Arg(4096);

} // namespace
