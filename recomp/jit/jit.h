// The code-emission layer of the recompiler: a small x86-64 code generator with a node list,
// labels, frames and calls, encoded with xbyak into a shared executable arena.
//
// Use:
//     jit_state_t* _jit = jit_new_state();
//     jit_prolog(_jit);
//     jit_node_t* a = jit_arg(_jit);
//     jit_getarg(_jit, JIT_R0, a);
//     jit_addi(_jit, JIT_R0, JIT_R0, 1);
//     jit_retr(_jit, JIT_R0);
//     jit_epilog(_jit);
//     auto fn = reinterpret_cast<int64_t (*)(int64_t)>(jit_emit(_jit));
//     jit_clear_state(_jit);   // drops the nodes, keeps the code
//     ...
//     jit_destroy_state(_jit); // releases the code
//
// Each instruction function appends one node, and returns it where it returns one (jit_calli and
// jit_callr append a prepare and the call, jit_calli returning the call; jit_live appends none).
// Nothing is encoded until jit_emit, so branches may be patched to labels placed later, and a function's
// prolog knows which callee-saved registers its body uses.
//
// Widths: registers are 64 bits and every arithmetic, logic, shift and comparison operation works on
// all 64 bits, but for the branches named _i, which compare 32. A 32-bit guest value kept sign-extended
// (or zero-extended) stays exact through add, sub, mul, the divisions and the comparisons; the loads and
// extensions below state the extension of their result. Immediates are 64-bit (jit_word_t; the _i
// branches and jit_addmi_l take 32 bits); 0xFFFFFFFF means 4294967295, not -1.
//
// Misuse (an operand outside 0..7, JIT_A4 and JIT_A5, a call outside a function, an unplaced label,
// ...) does not crash: the state records the first error, later nodes are ignored, and jit_emit returns
// no code after writing one "ERROR: " line to standard error. jit_error() gives the negative error number.
#pragma once

#include "jit_regs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef int64_t jit_word_t;
typedef uint64_t jit_uword_t;
typedef int32_t jit_int32_t;
typedef void* jit_pointer_t;
typedef bool jit_bool_t;
typedef struct jit_state jit_state_t;
typedef struct jit_node jit_node_t;
typedef struct jit_arena jit_arena_t;

// Flags of jit_set_data.
enum : jit_word_t {
    JIT_DISABLE_DATA = 1, // the layer keeps no data section; accepted for compatibility
    JIT_DISABLE_NOTE = 2, // jit_get_note finds nothing (the name and note nodes stay; jit_print shows them)
};

// ---------------------------------------------------------------------------------------------------
// Library set-up. Optional: states work without it (the shared arena is created on first use).
// init_jit records the program name jit_print shows; init_jit_with_debug also the stream jit_print
// writes to (standard error when none). finish_jit sets that stream back to standard error and releases
// the shared arena when no state is bound to it; otherwise the arena stays for those states and their code.
void init_jit(const char* progname);
void init_jit_with_debug(const char* progname, FILE* debug_stream);
void finish_jit();

// ---------------------------------------------------------------------------------------------------
// Code arenas. Code memory is taken from one read-write-execute mapping per arena, managed by a
// best-fit allocator with coalescing. States use the shared arena unless given another one, or a
// buffer of their own with jit_set_code.
struct jit_arena_info {
    size_t size;         // bytes of the mapping
    size_t used;         // bytes held by emitted code (16-byte granules)
    size_t largest_free; // largest single free range
    size_t allocations;  // live code allocations
};
// Creates an arena of at least `bytes` (rounded up to pages); none for 0 bytes or above 1 TiB, or when
// the mapping or memory fails.
jit_arena_t* jit_arena_create(size_t bytes);
// Destroys an arena; -16 (busy) and nothing done while a state bound to it (by jit_set_arena or by
// emitting there) is not yet destroyed, and so while code lives in it; -22 for none.
int jit_arena_destroy(jit_arena_t* arena);
// The shared arena (created by the first call or emission that finds none; none when the mapping fails).
jit_arena_t* jit_default_arena();
// Size of the shared arena created later; -16 once it exists, -22 for 0. Default 256 MiB of address space
// (pages are backed only when code is written to them).
int jit_set_default_arena_size(size_t bytes);
void jit_arena_query(const jit_arena_t* arena, jit_arena_info* info);

// ---------------------------------------------------------------------------------------------------
// States.
jit_state_t* jit_new_state();
// Drops the nodes (construction data); the emitted code stays until jit_destroy_state. jit_address
// and jit_get_note answer nothing afterwards.
void jit_clear_state(jit_state_t* _jit);
// Releases the nodes and the emitted code (unless it was placed in a buffer given by jit_set_code).
void jit_destroy_state(jit_state_t* _jit);
// Arena for this state's code; only before emission (-16 afterwards, -22 for none).
int jit_set_arena(jit_state_t* _jit, jit_arena_t* arena);
// 0, or the first error: -22 invalid use, -12 out of memory (nodes or arena), -12 also when the buffer given
// by jit_set_code is too small.
int jit_error(const jit_state_t* _jit);
const char* jit_error_text(const jit_state_t* _jit);

// ---------------------------------------------------------------------------------------------------
// Names and notes: debugging aids only; they emit no code. The strings are kept by pointer and must
// outlive the state (string literals, __FILE__).
jit_node_t* jit_name(jit_state_t* _jit, const char* name);
jit_node_t* jit_note(jit_state_t* _jit, const char* file, int line);
// Finds the last name and note at or before a code address of this state; until jit_clear_state.
bool jit_get_note(const jit_state_t* _jit, const void* code, const char** name, const char** file, int* line);
// Writes the node list to the debug stream.
void jit_print(const jit_state_t* _jit);

// ---------------------------------------------------------------------------------------------------
// Labels, branches and patching.
jit_node_t* jit_label(jit_state_t* _jit);   // a label here
jit_node_t* jit_forward(jit_state_t* _jit); // a label placed later with jit_link
jit_node_t* jit_link(jit_state_t* _jit, jit_node_t* label);
jit_node_t* jit_indirect(jit_state_t* _jit); // a label that code outside this state may jump to
// Binds a branch, jump, jit_movi or jit_finishi/jit_calli node: jit_patch to this point,
// jit_patch_at to a label, jit_patch_abs to a host address. A jit_movi so bound loads the address.
void jit_patch(jit_state_t* _jit, jit_node_t* instr);
void jit_patch_at(jit_state_t* _jit, jit_node_t* instr, jit_node_t* label);
void jit_patch_abs(jit_state_t* _jit, jit_node_t* instr, jit_pointer_t address);
// Host address of a node after jit_emit (labels: the address they mark); none before or after clear.
jit_pointer_t jit_address(const jit_state_t* _jit, const jit_node_t* node);

// Out-of-line code. jit_cold_mark names the place reached (the last node so far); jit_cold_move takes every
// node added after that mark out of the list and keeps it, in order, for jit_cold_place, which puts what was
// kept at the end of the list (before realization). Code moved so must be entered and left by jumps only,
// and no call may be open across the move; labels and branches move with their nodes.
jit_node_t* jit_cold_mark(jit_state_t* _jit);
void jit_cold_move(jit_state_t* _jit, jit_node_t* mark);
void jit_cold_place(jit_state_t* _jit);
jit_node_t* jit_live(jit_state_t* _jit, jit_gpr_t reg); // liveness hint: checked, adds no node (the node returned is ignored by every operation)

// ---------------------------------------------------------------------------------------------------
// Emission.
// Checks the node list; from then on jit_get_code gives the upper bound of the code size, which is
// summed as the nodes join the list.
void jit_realize(jit_state_t* _jit);
// Before emission: the buffer given by jit_set_code (or none), and in *length the size bound once
// realized (0 before).
// After: the code and its final size.
jit_pointer_t jit_get_code(const jit_state_t* _jit, jit_word_t* length);
// Emits into this executable buffer instead of the arena (error -12 when it is too small).
void jit_set_code(jit_state_t* _jit, jit_pointer_t code, jit_word_t length);
// The layer encodes every constant inline and keeps no data section: the buffer is never used; the
// JIT_DISABLE_NOTE flag hides names and notes from jit_get_note.
void jit_set_data(jit_state_t* _jit, jit_pointer_t data, jit_word_t length, jit_word_t flags);
// Encodes the nodes; returns the start of the code, or none after one "ERROR: " line. Once per state.
jit_pointer_t jit_emit(jit_state_t* _jit);

// ---------------------------------------------------------------------------------------------------
// Functions and frames.
//
// jit_prolog opens a function, jit_epilog closes it. A function keeps rsp 16-byte aligned in its
// body, so every call from it is aligned. Frame layout below the frame pointer (JIT_FP):
//     -8 .. -40   saved rbx, r12, r13, r14, r15 (the ones the body uses; all five with jit_frame),
//                 then 8 bytes of padding
//     from -48    the jit_frame area shared with trampolines, then this function's jit_allocai and
//                 the saved incoming arguments (areas of 16 bytes or more are 16-byte aligned).
//
// jit_frame(size): this function's frame saves all callee-saved registers and reserves `size` bytes
//   (rounded up to 16) for code compiled with jit_tramp(size), which runs inside this frame.
// jit_tramp(size): this function emits no prolog: it is jumped to from inside a function that used
//   jit_frame(size) and shares that frame. It may call C (the stack is aligned), use jit_allocai
//   within `size` bytes (rounded up to 16), and end by jumping elsewhere; its jit_ret/jit_epilog return
//   from the frame's owner. It takes no arguments.
jit_node_t* jit_prolog(jit_state_t* _jit);
void jit_frame(jit_state_t* _jit, jit_int32_t size);
void jit_tramp(jit_state_t* _jit, jit_int32_t size);
// Reserves bytes in the frame; returns their offset from JIT_FP (negative).
jit_int32_t jit_allocai(jit_state_t* _jit, jit_int32_t size);
void jit_epilog(jit_state_t* _jit);

// Incoming arguments (System V, integer class only), declared in order after jit_prolog. The first six
// are saved to the frame at entry and the rest stay where the caller put them, so jit_getarg may be used
// anywhere in the body.
jit_node_t* jit_arg(jit_state_t* _jit);
void jit_getarg(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);    // 64 bits
void jit_getarg_c(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);  // low 8 bits, sign-extended
void jit_getarg_uc(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg); // low 8 bits, zero-extended
void jit_getarg_s(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);
void jit_getarg_us(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);
void jit_getarg_i(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);  // low 32 bits, sign-extended
void jit_getarg_ui(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg); // low 32 bits, zero-extended
void jit_getarg_l(jit_state_t* _jit, jit_gpr_t reg, jit_node_t* arg);

// Returns: the value goes to rax and control to the epilog.
void jit_ret(jit_state_t* _jit);
void jit_retr(jit_state_t* _jit, jit_gpr_t reg);
void jit_reti(jit_state_t* _jit, jit_word_t value);

// Outgoing calls: jit_prepare, then one jit_pushargr/jit_pushargi per argument in order (the value a
// register holds at its push), then jit_finishi/jit_finishr. Only pushes, names, notes and liveness
// hints may stand between jit_prepare and the finish. Arguments past the sixth go on the stack. The pushes
// run first: JIT_A4 and JIT_A5 are refused as a pushed register from the fifth argument on, and as
// jit_finishr's register once the call's fifth (JIT_A4) or sixth (JIT_A5) argument overwrites it.
// The call clobbers JIT_R0..JIT_R2, JIT_A4 and JIT_A5 (caller-saved) and keeps JIT_V0..JIT_V4.
void jit_prepare(jit_state_t* _jit);
void jit_pushargr(jit_state_t* _jit, jit_gpr_t reg);
void jit_pushargi(jit_state_t* _jit, jit_word_t value);
jit_node_t* jit_finishi(jit_state_t* _jit, jit_pointer_t function); // patchable to a label
void jit_finishr(jit_state_t* _jit, jit_gpr_t reg);
jit_node_t* jit_calli(jit_state_t* _jit, jit_pointer_t function); // a call without arguments
void jit_callr(jit_state_t* _jit, jit_gpr_t reg);
// The C return value. A C function returning a 32-bit or narrower type leaves the upper bits of rax
// undefined: read it with the matching extending form.
void jit_retval(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_c(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_uc(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_s(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_us(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_i(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_ui(jit_state_t* _jit, jit_gpr_t reg);
void jit_retval_l(jit_state_t* _jit, jit_gpr_t reg);

// ---------------------------------------------------------------------------------------------------
// Moves. Operands are the registers 0..7, JIT_A4 and JIT_A5; JIT_FP and JIT_SP may be the source of
// jit_movr, jit_addi and jit_pushargr and the base of loads, stores and the branches on a word in memory.
jit_node_t* jit_movr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_movi(jit_state_t* _jit, jit_gpr_t r0, jit_word_t value); // patchable to an address
// r0 = r1 when r2 == 0 (movzr) / when r2 != 0 (movnr); else r0 unchanged.
jit_node_t* jit_movzr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_movnr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);

// Arithmetic (64-bit, wrapping).
jit_node_t* jit_addr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_addi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_subr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_subi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_rsbr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);  // r2 - r1
jit_node_t* jit_rsbi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0); // i0 - r1
jit_node_t* jit_mulr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_muli(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_negr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
// Double-width products: lo:hi = 128-bit product of r2 and r3 (signed / unsigned); lo != hi.
jit_node_t* jit_qmulr(jit_state_t* _jit, jit_gpr_t lo, jit_gpr_t hi, jit_gpr_t r2, jit_gpr_t r3);
jit_node_t* jit_qmuli(jit_state_t* _jit, jit_gpr_t lo, jit_gpr_t hi, jit_gpr_t r2, jit_word_t i0);
jit_node_t* jit_qmulr_u(jit_state_t* _jit, jit_gpr_t lo, jit_gpr_t hi, jit_gpr_t r2, jit_gpr_t r3);
jit_node_t* jit_qmuli_u(jit_state_t* _jit, jit_gpr_t lo, jit_gpr_t hi, jit_gpr_t r2, jit_word_t i0);
// Divisions never trap. Division by 0 gives a quotient of all ones and the dividend as remainder;
// the signed INT64_MIN / -1 gives INT64_MIN and remainder 0. Quotients truncate toward zero.
jit_node_t* jit_divr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_divi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_divr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_divi_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_remr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_remi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_remr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_remi_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
// Quotient and remainder at once: q = r2 / r3, r = r2 % r3; q != r.
jit_node_t* jit_qdivr(jit_state_t* _jit, jit_gpr_t q, jit_gpr_t r, jit_gpr_t r2, jit_gpr_t r3);
jit_node_t* jit_qdivi(jit_state_t* _jit, jit_gpr_t q, jit_gpr_t r, jit_gpr_t r2, jit_word_t i0);
jit_node_t* jit_qdivr_u(jit_state_t* _jit, jit_gpr_t q, jit_gpr_t r, jit_gpr_t r2, jit_gpr_t r3);
jit_node_t* jit_qdivi_u(jit_state_t* _jit, jit_gpr_t q, jit_gpr_t r, jit_gpr_t r2, jit_word_t i0);

// Logic.
jit_node_t* jit_andr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_andi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_orr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ori(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_xorr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_xori(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_comr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1); // ~r1

// Shifts of 64 bits; the amount is taken modulo 64 (register and immediate forms).
jit_node_t* jit_lshr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_lshi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_rshr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2); // arithmetic
jit_node_t* jit_rshi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_rshr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2); // logical
jit_node_t* jit_rshi_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);

// Counting: leading zeros / leading ones of 64 bits (64 for an input without such a bit).
jit_node_t* jit_clzr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_clor(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);

// Comparisons: r0 = 1 when the relation holds, else 0 (a result both sign- and zero-extended).
jit_node_t* jit_ltr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_lti(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ltr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_lti_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ler(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_lei(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ler_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_lei_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_eqr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_eqi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ger(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_gei(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ger_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_gei_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_gtr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_gti(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_gtr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_gti_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ner(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_nei(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);

// Extensions of the low 8, 16 or 32 bits to 64 bits (c/s/i sign-extend, uc/us/ui zero-extend).
jit_node_t* jit_extr_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_extr_uc(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_extr_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_extr_us(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_extr_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_extr_ui(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);

// ---------------------------------------------------------------------------------------------------
// Loads (c/s/i sign-extend to 64 bits, uc/us/ui zero-extend, l is 64 bits; the unsuffixed forms are
// 64-bit). ldr: [r1]; ldi: [i0]; ldxr: [r1 + r2]; ldxi: [r1 + i0].
jit_node_t* jit_ldr_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_c(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_uc(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_uc(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_uc(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_uc(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_s(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_us(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_us(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_us(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_us(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_i(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_ui(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_ui(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_ui(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_ui(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr_l(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi_l(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr_l(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi_l(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);
jit_node_t* jit_ldr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_ldi(jit_state_t* _jit, jit_gpr_t r0, jit_pointer_t i0);
jit_node_t* jit_ldxr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_ldxi(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t i0);

// Stores of the low 8, 16, 32 or 64 bits. str: [r0] = r1; sti: [i0] = r0; stxr: [r0 + r1] = r2;
// stxi: [r0 + i0] = r1 (offset first, as the address comes first).
jit_node_t* jit_str_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_sti_c(jit_state_t* _jit, jit_pointer_t i0, jit_gpr_t r0);
jit_node_t* jit_stxr_c(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_stxi_c(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_str_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_sti_s(jit_state_t* _jit, jit_pointer_t i0, jit_gpr_t r0);
jit_node_t* jit_stxr_s(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_stxi_s(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_str_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_sti_i(jit_state_t* _jit, jit_pointer_t i0, jit_gpr_t r0);
jit_node_t* jit_stxr_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_stxi_i(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_str_l(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_sti_l(jit_state_t* _jit, jit_pointer_t i0, jit_gpr_t r0);
jit_node_t* jit_stxr_l(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_stxi_l(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_str(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_sti(jit_state_t* _jit, jit_pointer_t i0, jit_gpr_t r0);
jit_node_t* jit_stxr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_gpr_t r2);
jit_node_t* jit_stxi(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);

// Adds a signed 32-bit immediate to the 64-bit word at [r0 + i0] in one read-modify-write, without an
// operand register (counters kept in memory by generated code). r0 may be JIT_FP or JIT_SP.
jit_node_t* jit_addmi_l(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_word_t i1);

// Unaligned accesses of 1, 2, 4 or 8 bytes (x86-64 accesses any address, so these are plain
// accesses): unldr r0 = [r1] sign-extended, unldr_u zero-extended; unstr [r0] = low bytes of r1.
jit_node_t* jit_unldr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size);
jit_node_t* jit_unldr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size);
jit_node_t* jit_unstr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1, jit_word_t size);

// ---------------------------------------------------------------------------------------------------
// Branches: each returns a node to bind with jit_patch, jit_patch_at or jit_patch_abs. Comparisons
// are of 64 bits (_u: unsigned). bms: branch when r0 & r1 (or i0) != 0; bmc: when it is 0.
jit_node_t* jit_beqr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_beqi(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bner(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bnei(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bltr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_blti(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bltr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_blti_u(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bler(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_blei(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bler_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_blei_u(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bgtr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bgti(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bgtr_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bgti_u(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bger(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bgei(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bger_u(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bgei_u(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bmsr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bmsi(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bmcr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bmci(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
// Equality of the low 32 bits only (the upper halves may differ); the immediate is taken modulo 2^32.
jit_node_t* jit_beqr_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_beqi_i(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
jit_node_t* jit_bner_i(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bnei_i(jit_state_t* _jit, jit_gpr_t r0, jit_word_t i0);
// Branches when the 32-bit word at r0 + i0 differs from i1 (bnemi_i) or is at most i1, signed (blemi_i): a
// word of the state tested without a register.
jit_node_t* jit_bnemi_i(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, int32_t i1);
jit_node_t* jit_blemi_i(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, int32_t i1);
// Branches when the 32-bit word (bnerm_i) or the 64-bit word (bnerm_l) at r0 + i0 differs from the low 32 bits
// or all of r1: a word of a record compared without loading it first.
jit_node_t* jit_bnerm_i(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_bnerm_l(jit_state_t* _jit, jit_word_t i0, jit_gpr_t r0, jit_gpr_t r1);
// Branches when bit r1 (unsigned, below 2^31) of the bit string at the address in r0 is set: bit k is bit
// k % 8 of byte k / 8. The string is read 32 bits at a time: its bytes must reach the end of the 32-bit
// word that holds the bit.
jit_node_t* jit_bbsr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
// Clears bit r1 (unsigned, below 2^31) of the bit string at the address in r0, numbered as for jit_bbsr; the
// 32-bit word that holds the bit is read and written back.
jit_node_t* jit_bclrr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
// Sets that bit, as jit_bclrr clears it.
jit_node_t* jit_bsetr(jit_state_t* _jit, jit_gpr_t r0, jit_gpr_t r1);
jit_node_t* jit_jmpi(jit_state_t* _jit); // unconditional; bind with jit_patch*
jit_node_t* jit_jmpr(jit_state_t* _jit, jit_gpr_t r0);
// Returns to the caller of a routine entered with jit_calli from code of the same frame: a plain return,
// no epilog. Such a routine runs with rsp 8 bytes below the frame's alignment, so it calls no C itself.
void jit_ret_near(jit_state_t* _jit);
// Leaves such a routine without returning: drops the return address its jit_calli pushed, so that a jump
// from here goes on in the caller's frame as if the call site had made it.
void jit_drop_near(jit_state_t* _jit);
