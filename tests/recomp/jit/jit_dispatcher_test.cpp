// A toy dispatcher in the shape the recompiler uses: a function with a shared frame whose loop jumps
// through a table to blocks compiled as trampolines; each block calls C with arguments, uses the
// return value, charges cycles and jumps back to the loop head. The test suite runs it under
// AddressSanitizer.
#include "jit_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

using jit_test::Code;

namespace {

constexpr int kFrame = 256;

struct Toy {
    void* table[2]; // host code of block 0 and block 1, indexed by the toy pc
    int64_t steps;  // blocks run, counted by the blocks
    int64_t calls;  // counted by the C service
    int64_t acc;    // sum of the service's results
    int64_t misaligned;
};

int64_t toy_service(Toy* toy, int64_t pc, int64_t step) {
    toy->calls += 1;
    if ((reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & 15) != 0) toy->misaligned += 1;
    return pc * 1000 + step;
}

// Register roles, as the recompiler gives them: cycles left in R0, pc in V0, target in V1, the
// context in V4.
constexpr jit_gpr_t kCycles = JIT_R0;
constexpr jit_gpr_t kPc = JIT_V0;
constexpr jit_gpr_t kTarget = JIT_V1;
constexpr jit_gpr_t kState = JIT_V4;

struct Dispatcher {
    Code code;
    int64_t (*run)(Toy*, int32_t pc, int32_t budget) = nullptr;
    void* loop_head = nullptr;
};

void build_dispatcher(Dispatcher& d) {
    jit_state_t* j = *d.code;
    jit_prolog(j);
    jit_frame(j, kFrame);
    jit_node_t* state = jit_arg(j);
    jit_node_t* pc = jit_arg(j);
    jit_node_t* budget = jit_arg(j);
    jit_getarg(j, kState, state);
    jit_getarg_i(j, kPc, pc);
    jit_getarg_i(j, kCycles, budget);
    jit_node_t* head = jit_indirect(j); // blocks jump back here
    jit_node_t* to_exit = jit_blei(j, kCycles, 0);
    jit_lshi(j, JIT_R1, kPc, 3);
    jit_addr(j, JIT_R1, JIT_R1, kState);
    jit_ldxi_l(j, kTarget, JIT_R1, offsetof(Toy, table));
    jit_jmpr(j, kTarget);
    jit_patch(j, to_exit);
    jit_ldxi_l(j, JIT_R0, kState, offsetof(Toy, steps));
    jit_retr(j, JIT_R0);
    jit_epilog(j);
    d.run = reinterpret_cast<int64_t (*)(Toy*, int32_t, int32_t)>(jit_emit(j));
    d.loop_head = jit_address(j, head);
    jit_clear_state(j);
}

// Block `index` charges `cost` cycles, calls the service and moves to the other block.
void* build_block(Code& code, void* loop_head, int64_t index, int64_t cost) {
    jit_state_t* j = *code;
    jit_set_data(j, nullptr, 0, JIT_DISABLE_DATA | JIT_DISABLE_NOTE);
    jit_prolog(j);
    jit_tramp(j, kFrame);
    jit_name(j, index == 0 ? "block 0" : "block 1");
    const jit_int32_t saved_cycles = jit_allocai(j, 8);
    jit_ldxi_l(j, JIT_R1, kState, offsetof(Toy, steps));
    jit_addi(j, JIT_R1, JIT_R1, 1);
    jit_stxi_l(j, offsetof(Toy, steps), kState, JIT_R1);
    jit_stxi_l(j, saved_cycles, JIT_FP, kCycles); // caller-saved across the call
    jit_live(j, kState);
    jit_prepare(j);
    jit_pushargr(j, kState);
    jit_pushargr(j, kPc);
    jit_pushargr(j, JIT_R1);
    jit_finishi(j, reinterpret_cast<void*>(toy_service));
    jit_retval(j, JIT_R2);
    jit_ldxi_l(j, kCycles, JIT_FP, saved_cycles);
    jit_ldxi_l(j, JIT_R1, kState, offsetof(Toy, acc));
    jit_addr(j, JIT_R1, JIT_R1, JIT_R2);
    jit_stxi_l(j, offsetof(Toy, acc), kState, JIT_R1);
    jit_subi(j, kCycles, kCycles, cost);
    jit_movi(j, kPc, 1 - index);
    jit_patch_abs(j, jit_jmpi(j), loop_head);
    jit_ret(j);
    jit_epilog(j);
    void* entry = jit_emit(j);
    jit_clear_state(j);
    return entry;
}

TEST(JitDispatcher, LoopsBetweenTwoBlocksCallingCAndReturnsTheCount) {
    Dispatcher dispatcher;
    build_dispatcher(dispatcher);
    ASSERT_NE(dispatcher.run, nullptr) << jit_error_text(*dispatcher.code);
    ASSERT_NE(dispatcher.loop_head, nullptr);
    Code block0;
    Code block1;
    constexpr int64_t kCost[2] = {3, 7};
    Toy toy{};
    toy.table[0] = build_block(block0, dispatcher.loop_head, 0, kCost[0]);
    toy.table[1] = build_block(block1, dispatcher.loop_head, 1, kCost[1]);
    ASSERT_TRUE(toy.table[0] != nullptr && toy.table[1] != nullptr);

    for (int32_t budget : {0, 1, 10, 1000, 100000}) {
        for (int32_t start : {0, 1}) {
            // The same run in C++.
            int64_t cycles = budget;
            int64_t pc = start;
            Toy want{};
            while (cycles > 0) {
                want.steps += 1;
                want.calls += 1;
                want.acc += pc * 1000 + want.steps;
                cycles -= kCost[pc];
                pc = 1 - pc;
            }
            Toy got{};
            got.table[0] = toy.table[0];
            got.table[1] = toy.table[1];
            EXPECT_EQ(dispatcher.run(&got, start, budget), want.steps) << "budget " << budget;
            EXPECT_EQ(got.steps, want.steps);
            EXPECT_EQ(got.calls, want.calls);
            EXPECT_EQ(got.acc, want.acc);
            EXPECT_EQ(got.misaligned, 0);
        }
    }
}

} // namespace
