// Node list, state and arena internals of the code-emission layer, shared by its source files.
#pragma once

#include "jit.h"

#include <cstddef>
#include <cstdint>

// Operand shapes: how a node's fields are read when the list is printed (jit_print).
enum jit_shape : uint8_t {
    SHAPE_NONE, // no operands
    SHAPE_R,    // r0
    SHAPE_RR,   // r0, r1
    SHAPE_RRR,  // r0, r1, r2
    SHAPE_RI,   // r0, w
    SHAPE_RRI,  // r0, r1, w
    SHAPE_RRRR, // r0, r1, r2, r3
    SHAPE_RRRI, // r0, r1, r2, w
    SHAPE_IR,   // w, r0
    SHAPE_IRR,  // w, r0, r1
    SHAPE_I,    // w
    SHAPE_SPECIAL,
};

// Every node kind: name, shape. Loads and stores are generated per width.
#define JIT_LOAD_CODES(X, w)                                                                                 \
    X(ldr_##w, SHAPE_RR) X(ldi_##w, SHAPE_RI) X(ldxr_##w, SHAPE_RRR) X(ldxi_##w, SHAPE_RRI)
#define JIT_STORE_CODES(X, w)                                                                                \
    X(str_##w, SHAPE_RR) X(sti_##w, SHAPE_IR) X(stxr_##w, SHAPE_RRR) X(stxi_##w, SHAPE_IRR)
#define JIT_CODE_TABLE(X)                                                                                    \
    X(label, SHAPE_SPECIAL)                                                                                  \
    X(name, SHAPE_SPECIAL)                                                                                   \
    X(note, SHAPE_SPECIAL)                                                                                   \
    X(live, SHAPE_R)                                                                                         \
    X(prolog, SHAPE_SPECIAL)                                                                                 \
    X(epilog, SHAPE_SPECIAL)                                                                                 \
    X(arg, SHAPE_SPECIAL)                                                                                    \
    X(getarg_c, SHAPE_SPECIAL)                                                                               \
    X(getarg_uc, SHAPE_SPECIAL)                                                                              \
    X(getarg_s, SHAPE_SPECIAL)                                                                               \
    X(getarg_us, SHAPE_SPECIAL)                                                                              \
    X(getarg_i, SHAPE_SPECIAL)                                                                               \
    X(getarg_ui, SHAPE_SPECIAL)                                                                              \
    X(getarg_l, SHAPE_SPECIAL)                                                                               \
    X(ret, SHAPE_SPECIAL)                                                                                    \
    X(retr, SHAPE_SPECIAL)                                                                                   \
    X(reti, SHAPE_SPECIAL)                                                                                   \
    X(prepare, SHAPE_SPECIAL)                                                                                \
    X(pushargr, SHAPE_SPECIAL)                                                                               \
    X(pushargi, SHAPE_SPECIAL)                                                                               \
    X(finishi, SHAPE_SPECIAL)                                                                                \
    X(finishr, SHAPE_SPECIAL)                                                                                \
    X(retval_c, SHAPE_R)                                                                                     \
    X(retval_uc, SHAPE_R)                                                                                    \
    X(retval_s, SHAPE_R)                                                                                     \
    X(retval_us, SHAPE_R)                                                                                    \
    X(retval_i, SHAPE_R)                                                                                     \
    X(retval_ui, SHAPE_R)                                                                                    \
    X(retval_l, SHAPE_R)                                                                                     \
    X(movr, SHAPE_RR)                                                                                        \
    X(movi, SHAPE_RI)                                                                                        \
    X(movzr, SHAPE_RRR)                                                                                      \
    X(movnr, SHAPE_RRR)                                                                                      \
    X(addr, SHAPE_RRR)                                                                                       \
    X(addi, SHAPE_RRI)                                                                                       \
    X(subr, SHAPE_RRR)                                                                                       \
    X(subi, SHAPE_RRI)                                                                                       \
    X(rsbr, SHAPE_RRR)                                                                                       \
    X(rsbi, SHAPE_RRI)                                                                                       \
    X(mulr, SHAPE_RRR)                                                                                       \
    X(muli, SHAPE_RRI)                                                                                       \
    X(negr, SHAPE_RR)                                                                                        \
    X(qmulr, SHAPE_RRRR)                                                                                     \
    X(qmuli, SHAPE_RRRI)                                                                                     \
    X(qmulr_u, SHAPE_RRRR)                                                                                   \
    X(qmuli_u, SHAPE_RRRI)                                                                                   \
    X(divr, SHAPE_RRR)                                                                                       \
    X(divi, SHAPE_RRI)                                                                                       \
    X(divr_u, SHAPE_RRR)                                                                                     \
    X(divi_u, SHAPE_RRI)                                                                                     \
    X(remr, SHAPE_RRR)                                                                                       \
    X(remi, SHAPE_RRI)                                                                                       \
    X(remr_u, SHAPE_RRR)                                                                                     \
    X(remi_u, SHAPE_RRI)                                                                                     \
    X(qdivr, SHAPE_RRRR)                                                                                     \
    X(qdivi, SHAPE_RRRI)                                                                                     \
    X(qdivr_u, SHAPE_RRRR)                                                                                   \
    X(qdivi_u, SHAPE_RRRI)                                                                                   \
    X(andr, SHAPE_RRR)                                                                                       \
    X(andi, SHAPE_RRI)                                                                                       \
    X(orr, SHAPE_RRR)                                                                                        \
    X(ori, SHAPE_RRI)                                                                                        \
    X(xorr, SHAPE_RRR)                                                                                       \
    X(xori, SHAPE_RRI)                                                                                       \
    X(comr, SHAPE_RR)                                                                                        \
    X(lshr, SHAPE_RRR)                                                                                       \
    X(lshi, SHAPE_RRI)                                                                                       \
    X(rshr, SHAPE_RRR)                                                                                       \
    X(rshi, SHAPE_RRI)                                                                                       \
    X(rshr_u, SHAPE_RRR)                                                                                     \
    X(rshi_u, SHAPE_RRI)                                                                                     \
    X(clzr, SHAPE_RR)                                                                                        \
    X(clor, SHAPE_RR)                                                                                        \
    X(ltr, SHAPE_RRR)                                                                                        \
    X(lti, SHAPE_RRI)                                                                                        \
    X(ltr_u, SHAPE_RRR)                                                                                      \
    X(lti_u, SHAPE_RRI)                                                                                      \
    X(ler, SHAPE_RRR)                                                                                        \
    X(lei, SHAPE_RRI)                                                                                        \
    X(ler_u, SHAPE_RRR)                                                                                      \
    X(lei_u, SHAPE_RRI)                                                                                      \
    X(eqr, SHAPE_RRR)                                                                                        \
    X(eqi, SHAPE_RRI)                                                                                        \
    X(ger, SHAPE_RRR)                                                                                        \
    X(gei, SHAPE_RRI)                                                                                        \
    X(ger_u, SHAPE_RRR)                                                                                      \
    X(gei_u, SHAPE_RRI)                                                                                      \
    X(gtr, SHAPE_RRR)                                                                                        \
    X(gti, SHAPE_RRI)                                                                                        \
    X(gtr_u, SHAPE_RRR)                                                                                      \
    X(gti_u, SHAPE_RRI)                                                                                      \
    X(ner, SHAPE_RRR)                                                                                        \
    X(nei, SHAPE_RRI)                                                                                        \
    X(extr_c, SHAPE_RR)                                                                                      \
    X(extr_uc, SHAPE_RR)                                                                                     \
    X(extr_s, SHAPE_RR)                                                                                      \
    X(extr_us, SHAPE_RR)                                                                                     \
    X(extr_i, SHAPE_RR)                                                                                      \
    X(extr_ui, SHAPE_RR)                                                                                     \
    JIT_LOAD_CODES(X, c)                                                                                     \
    JIT_LOAD_CODES(X, uc)                                                                                    \
    JIT_LOAD_CODES(X, s)                                                                                     \
    JIT_LOAD_CODES(X, us)                                                                                    \
    JIT_LOAD_CODES(X, i)                                                                                     \
    JIT_LOAD_CODES(X, ui)                                                                                    \
    JIT_LOAD_CODES(X, l)                                                                                     \
    JIT_STORE_CODES(X, c)                                                                                    \
    JIT_STORE_CODES(X, s)                                                                                    \
    JIT_STORE_CODES(X, i)                                                                                    \
    JIT_STORE_CODES(X, l)                                                                                    \
    X(addmi_l, SHAPE_IR)                                                                                     \
    X(unldr, SHAPE_RRI)                                                                                      \
    X(unldr_u, SHAPE_RRI)                                                                                    \
    X(unstr, SHAPE_RRI)                                                                                      \
    X(beqr, SHAPE_RR)                                                                                        \
    X(beqi, SHAPE_RI)                                                                                        \
    X(bner, SHAPE_RR)                                                                                        \
    X(bnei, SHAPE_RI)                                                                                        \
    X(bltr, SHAPE_RR)                                                                                        \
    X(blti, SHAPE_RI)                                                                                        \
    X(bltr_u, SHAPE_RR)                                                                                      \
    X(blti_u, SHAPE_RI)                                                                                      \
    X(bler, SHAPE_RR)                                                                                        \
    X(blei, SHAPE_RI)                                                                                        \
    X(bler_u, SHAPE_RR)                                                                                      \
    X(blei_u, SHAPE_RI)                                                                                      \
    X(bgtr, SHAPE_RR)                                                                                        \
    X(bgti, SHAPE_RI)                                                                                        \
    X(bgtr_u, SHAPE_RR)                                                                                      \
    X(bgti_u, SHAPE_RI)                                                                                      \
    X(bger, SHAPE_RR)                                                                                        \
    X(bgei, SHAPE_RI)                                                                                        \
    X(bger_u, SHAPE_RR)                                                                                      \
    X(bgei_u, SHAPE_RI)                                                                                      \
    X(bmsr, SHAPE_RR)                                                                                        \
    X(bmsi, SHAPE_RI)                                                                                        \
    X(bmcr, SHAPE_RR)                                                                                        \
    X(bmci, SHAPE_RI)                                                                                        \
    X(beqr_i, SHAPE_RR)                                                                                      \
    X(beqi_i, SHAPE_RI)                                                                                      \
    X(bner_i, SHAPE_RR)                                                                                      \
    X(bnei_i, SHAPE_RI)                                                                                      \
    X(bnemi_i, SHAPE_IR)                                                                                     \
    X(blemi_i, SHAPE_IR)                                                                                     \
    X(bnerm_i, SHAPE_IRR)                                                                                    \
    X(bnerm_l, SHAPE_IRR)                                                                                    \
    X(jmpi, SHAPE_NONE)                                                                                      \
    X(jmpr, SHAPE_R)                                                                                         \
    X(ret_near, SHAPE_NONE)                                                                                  \
    X(drop_near, SHAPE_NONE)                                                                                 \
    X(bbsr, SHAPE_RR)                                                                                        \
    X(bclrr, SHAPE_RR)                                                                                       \
    X(bsetr, SHAPE_RR)

enum jit_code : uint16_t {
#define JIT_CODE_ENUM(name, shape) jit_code_##name,
    JIT_CODE_TABLE(JIT_CODE_ENUM)
#undef JIT_CODE_ENUM
        jit_code_count
};

const char* jit_code_text(jit_code code);
jit_shape jit_code_form(jit_code code);

// Node flags.
enum : uint8_t {
    NODE_LINKED = 0x01,   // a label placed in the list
    NODE_INDIRECT = 0x02, // a label reachable from outside
    NODE_FRAME = 0x04,    // prolog: jit_frame
    NODE_TRAMP = 0x08,    // prolog: jit_tramp
    NODE_BOUND = 0x10,    // branch/jump/movi/call: has a target (label or absolute)
    NODE_ABS = 0x20,      // the target is `abs`, not `target`
};

// Bytes below the frame pointer for the slots where a function saves rbx, r12, r13, r14 and r15
// (-8 to -40), padded so that the local areas after it start 16-byte aligned.
constexpr int32_t JIT_SAVE_AREA = 48;

// One instruction or marker. Field use by kind:
//   label:    flags LINKED/INDIRECT
//   name:     abs = name;    note: abs = file, w = line
//   prolog:   w = jit_frame/jit_tramp size, x = frame bytes in use below the frame pointer,
//             r[0] = callee-saved operand registers used (bit n-3 for register n),
//             r[1] = incoming arguments, target = the epilog
//   epilog, ret, retr, reti: target = the prolog; retr r[0]; reti w
//   arg:      x = index, w = frame-pointer offset of its value (the prolog's save, or a stack argument)
//   getarg_*: r[0] = destination, target = the arg node
//   prepare:  x = argument count, w = bytes of stack arguments
//   pushargr/pushargi: x = index, r[0] or w
//   finishi/finishr: w = bytes of stack arguments (as on the prepare node); finishi: the callee once
//             bound; finishr: r[0]
//   branches, jmpi, movi: target label or abs once bound
//   addmi_l:  w = displacement, r[0] = base, x = the added value
//   bnemi_i, blemi_i: w = displacement, r[0] = base, x = the compared value
//   bnerm_i, bnerm_l: w = displacement, r[0] = base, r[1] = the compared register
struct jit_node {
    jit_node* next;
    jit_node* target;
    const void* abs;
    uint8_t* addr; // emitted address
    jit_word_t w;
    int32_t x;
    uint16_t code;
    uint8_t r[4];
    uint8_t flags;
    uint8_t bound; // bytes the node may encode to, set as it joins the list (a trampoline's prolog: 0)
};

struct jit_node_chunk;

struct jit_state {
    jit_node_chunk* chunks;
    jit_node* free_node; // the nodes of the newest chunk not yet taken, up to free_end
    jit_node* free_end;
    jit_node* head;
    jit_node* tail;
    jit_node* function; // the open prolog, or none
    jit_node* cold_head; // out-of-line nodes not yet placed (jit_cold_move), in their order
    jit_node* cold_tail;
    jit_node* cold_mark; // the last place jit_cold_mark named: code patched there must move with what follows
    jit_node* call;     // the open prepare, or none
    jit_node sink;      // returned after an error; ignored by every operation
    jit_arena* arena;   // none: the shared arena at emission
    uint8_t* code;
    size_t code_size;
    size_t code_capacity; // bytes taken from the arena, or the size of the user buffer
    size_t bound;         // the bounds of the nodes added (held out of line too), summed as they join
    // Counted as nodes join and are bound, so that realization walks the list only when it may have something
    // to refuse: branches, jumps and calls in the list without a target, and labels made by jit_forward not
    // yet placed (refused only where a node is bound to one).
    size_t unbound;
    size_t unplaced;
    jit_word_t data_flags;
    bool user_code;
    bool closed; // realized, cleared or failed: one test on every added node stands for the three
    bool realized;
    bool emitted;
    bool cleared;
    int error;
    char error_text[200];
};

// Records the first error of a state (printf-style text); later ones are dropped.
void jit_fail(jit_state* j, int error, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Writes one "ERROR: " line to standard error (bold red on a terminal).
void jit_report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
FILE* jit_debug_stream();

// Upper bound of the bytes a node of the kind encodes to (a prolog's when it is a function's own).
constexpr uint8_t jit_code_bound(jit_code code) {
    switch (code) {
    case jit_code_label:
    case jit_code_name:
    case jit_code_note:
    case jit_code_live:
    case jit_code_arg:
        return 0;
    case jit_code_prolog:
        return 96;
    case jit_code_epilog:
        return 48;
    case jit_code_prepare:
        return 8;
    case jit_code_finishi:
        return 24;
    case jit_code_movi:
        return 10;
    case jit_code_divr:
    case jit_code_divi:
    case jit_code_divr_u:
    case jit_code_divi_u:
    case jit_code_remr:
    case jit_code_remi:
    case jit_code_remr_u:
    case jit_code_remi_u:
    case jit_code_qdivr:
    case jit_code_qdivi:
    case jit_code_qdivr_u:
    case jit_code_qdivi_u:
        return 80;
    case jit_code_qmulr:
    case jit_code_qmuli:
    case jit_code_qmulr_u:
    case jit_code_qmuli_u:
        return 48;
    default:
        break;
    }
    if ((code >= jit_code_beqr && code <= jit_code_bnerm_l) || code == jit_code_bbsr) return 40;
    return 32;
}

// Looked up once per node as it joins the list, where a switch per node showed in the compile time.
struct jit_code_bound_table {
    uint8_t of[jit_code_count];
    constexpr jit_code_bound_table() : of() {
        for (int c = 0; c < jit_code_count; ++c)
            of[c] = jit_code_bound(static_cast<jit_code>(c));
    }
};
inline constexpr jit_code_bound_table jit_code_bounds;

// Encodes the realized node list into buf; returns the code size, or 0 after jit_fail.
size_t jit_encode(jit_state* j, uint8_t* buf, size_t capacity);

// Arena allocation (16-byte granules). Allocation returns none when the arena is full.
void* jit_arena_alloc(jit_arena* arena, size_t bytes);
void jit_arena_shrink(jit_arena* arena, void* block, size_t old_bytes, size_t new_bytes);
void jit_arena_free(jit_arena* arena, void* block, size_t bytes);
// A state binding the arena keeps it from destruction.
void jit_arena_retain(jit_arena* arena);
// The shared arena, created when needed, bound to a state (as jit_arena_retain does).
jit_arena* jit_acquire_default_arena();
// Destroys the shared arena unless code or states still use it (finish_jit).
void jit_release_default_arena();
void jit_arena_release(jit_arena* arena);
constexpr size_t JIT_ARENA_GRANULE = 16;
