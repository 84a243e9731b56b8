// The MIPS instruction facts: one row per instruction the recompiler knows (the console's R3000A set
// plus the meta words its optimiser writes), from which the decoder, the opcode queries, the
// interpreter's and the emitter's dispatch, the optimiser's operand cases and the tests' encoder and
// disassembler are derived. A fact about an encoding is written here once; everything else asks.
//
// Header only and constexpr, with no dependency on the rest of the library, so the test support can
// build its encoder and disassembler from it without linking the recompiler. Immutable; any thread.
#pragma once

#include <cstdint>

// Where a row's value sits: the primary opcode, or a sub-field under one primary opcode.
enum insn_key : uint8_t {
    KEY_PRIMARY, // bits 26-31
    KEY_SPECIAL, // primary 0, function field (bits 0-5)
    KEY_REGIMM,  // primary 1, rt field
    KEY_COP0,    // primary 16, rs field
    KEY_COP2,    // primary 18 with a zero function field and rs below 16, rs field
    KEY_COP2CMD, // primary 18 otherwise: a GTE operation
    KEY_META,    // primary 60, low five bits
    KEY_COUNT,
};

// The primary opcode under which each key's sub-field is decoded.
inline constexpr uint8_t kInsnKeyPrimary[KEY_COUNT] = {0xff, 0x00, 0x01, 0x10, 0x12, 0x12, 0x3c};

// A row whose value is INSN_ANY is what its key decodes to when no other row of the key matches.
constexpr uint8_t INSN_ANY = 0xff;

// Operand layout, for the encoder and the disassembler.
enum insn_format : uint8_t {
    FMT_WORD,       // no known layout (printed as a data word)
    FMT_SHIFT,      // rd, rt, sa
    FMT_SHIFTV,     // rd, rt, rs
    FMT_JR,         // rs
    FMT_JALR,       // rd, rs
    FMT_SYSCALL,    // 20-bit code from bit 6
    FMT_BREAK,      // 10-bit code from bit 16
    FMT_MFHILO,     // rd
    FMT_MTHILO,     // rs
    FMT_MULDIV,     // rs, rt (rd and sa, when not 0, name the LO and HI destinations)
    FMT_ALU,        // rd, rs, rt
    FMT_BRANCH_RS,  // rs, offset
    FMT_BRANCH2,    // rs, rt, offset
    FMT_JUMP,       // 26-bit target
    FMT_IMM_S,      // rt, rs, signed immediate
    FMT_IMM_U,      // rt, rs, unsigned immediate
    FMT_LUI,        // rt, immediate
    FMT_COP_MOVE,   // rt, coprocessor register rd
    FMT_NONE,       // no operands
    FMT_COP_CMD,    // 25-bit command
    FMT_MEM,        // rt, offset(rs)
    FMT_MEM_COP,    // coprocessor register rt, offset(rs)
    FMT_MEM_META,   // rt, offset(rs), a meta word (no encoder)
    FMT_MULT2,      // rs, shift count (low six bits), LO and HI destinations rd and sa
    FMT_META,       // rd, rs
};

// Registers a row reads or writes, by the field naming them.
enum : uint8_t {
    U_RS = 1u << 0,
    U_RT = 1u << 1,
    U_RD = 1u << 2,
    U_LO = 1u << 3, // register 32
    U_HI = 1u << 4, // register 33
    U_RA = 1u << 5, // register 31
    U_MD = 1u << 6, // rd, or LO when rd is 0; sa, or HI when sa is 0
};

// What a row is.
enum : uint32_t {
    F_DS = 1u << 0,               // has a delay slot
    F_BRANCH = 1u << 1,           // conditional branch
    F_JUMP = 1u << 2,             // unconditional jump
    F_LOAD = 1u << 3,             // reads memory
    F_STORE = 1u << 4,            // writes memory
    F_LOAD_DELAY = 1u << 5,       // its result reaches the next instruction late (loads only when rt is not 0)
    F_UNKNOWN = 1u << 6,          // no handler knows the word: it ends the run there
    F_ENDS_BLOCK = 1u << 7,       // the block scan stops after it
    F_SYSCALL = 1u << 8,          // raises the system-call exception
    F_EXCEPTION = 1u << 9,        // raises an exception (SYSCALL, BREAK)
    F_COP_WRITE = 1u << 10,       // writes a coprocessor register; on COP0 status or cause it ends the block
    F_TAKEN_IF_SAME = 1u << 11,   // always taken when rs and rt name one register
    F_TAKEN_IF_RS_ZERO = 1u << 12,// always taken when rs is r0
    F_NO_READ_IF_SAME = 1u << 13, // reads nothing when rs and rt name one register (the outcome is fixed)
    F_READ_EFFECT = 1u << 14,     // the read itself has an effect: a write of r0 still counts
    F_ZERO_EXTEND = 1u << 15,     // a narrow load that zero-extends
    F_PARTIAL = 1u << 16,         // unaligned left or right part of a word
    // One of the optimiser's own encodings: without F_UNKNOWN, written by the optimiser and never by a guest
    // program; with it, no record's, but what a guest word there decodes to (it ends the run).
    F_INTERNAL = 1u << 17,
};

// Every row: identifier, mnemonic, key, value, format, reads, writes, facts, access width in bytes (0
// when it accesses no memory), interpreter handler group, emitter handler.
// clang-format off
#define RECOMP_INSN_TABLE(X)                                                                                  \
    X(sll,      "sll",     SPECIAL, 0x00, SHIFT,     U_RT,        U_RD,  0,                                  0, special,   shift_imm)         \
    X(srl,      "srl",     SPECIAL, 0x02, SHIFT,     U_RT,        U_RD,  0,                                  0, special,   shift_imm)         \
    X(sra,      "sra",     SPECIAL, 0x03, SHIFT,     U_RT,        U_RD,  0,                                  0, special,   shift_imm)         \
    X(sllv,     "sllv",    SPECIAL, 0x04, SHIFTV,    U_RS | U_RT, U_RD,  0,                                  0, special,   shift_var)         \
    X(srlv,     "srlv",    SPECIAL, 0x06, SHIFTV,    U_RS | U_RT, U_RD,  0,                                  0, special,   shift_var)         \
    X(srav,     "srav",    SPECIAL, 0x07, SHIFTV,    U_RS | U_RT, U_RD,  0,                                  0, special,   shift_var)         \
    X(jr,       "jr",      SPECIAL, 0x08, JR,        U_RS,        0,     F_DS | F_JUMP,                      0, special,   special_JR)        \
    X(jalr,     "jalr",    SPECIAL, 0x09, JALR,      U_RS,        U_RD,  F_DS | F_JUMP,                      0, special,   special_JR)        \
    X(syscall_, "syscall", SPECIAL, 0x0c, SYSCALL,   0,           0,     F_SYSCALL | F_EXCEPTION,            0, special,   special_exception) \
    X(break_,   "break",   SPECIAL, 0x0d, BREAK,     0,           0,     F_EXCEPTION,                        0, special,   special_exception) \
    X(mfhi,     "mfhi",    SPECIAL, 0x10, MFHILO,    U_HI,        U_RD,  0,                                  0, special,   mfhilo)            \
    X(mthi,     "mthi",    SPECIAL, 0x11, MTHILO,    U_RS,        U_HI,  0,                                  0, special,   mthilo)            \
    X(mflo,     "mflo",    SPECIAL, 0x12, MFHILO,    U_LO,        U_RD,  0,                                  0, special,   mfhilo)            \
    X(mtlo,     "mtlo",    SPECIAL, 0x13, MTHILO,    U_RS,        U_LO,  0,                                  0, special,   mthilo)            \
    X(mult,     "mult",    SPECIAL, 0x18, MULDIV,    U_RS | U_RT, U_MD,  0,                                  0, special,   mult)              \
    X(multu,    "multu",   SPECIAL, 0x19, MULDIV,    U_RS | U_RT, U_MD,  0,                                  0, special,   mult)              \
    X(div,      "div",     SPECIAL, 0x1a, MULDIV,    U_RS | U_RT, U_MD,  0,                                  0, special,   div)               \
    X(divu,     "divu",    SPECIAL, 0x1b, MULDIV,    U_RS | U_RT, U_MD,  0,                                  0, special,   div)               \
    X(add,      "add",     SPECIAL, 0x20, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(addu,     "addu",    SPECIAL, 0x21, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(sub,      "sub",     SPECIAL, 0x22, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(subu,     "subu",    SPECIAL, 0x23, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(and_,     "and",     SPECIAL, 0x24, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(or_,      "or",      SPECIAL, 0x25, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(xor_,     "xor",     SPECIAL, 0x26, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(nor,      "nor",     SPECIAL, 0x27, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(slt,      "slt",     SPECIAL, 0x2a, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    X(sltu,     "sltu",    SPECIAL, 0x2b, ALU,       U_RS | U_RT, U_RD,  0,                                  0, special,   alu)               \
    /* an undefined word ends the run where it stands: every register is seen there */                     \
    X(special_invalid, "?", SPECIAL, INSN_ANY, WORD, 0,           0,     F_UNKNOWN,                          0, special,   unknown)           \
    X(bltz,     "bltz",    REGIMM,  0x00, BRANCH_RS, U_RS,        0,     F_DS | F_BRANCH,                    0, regimm,    regimm_BLTZ)       \
    X(bgez,     "bgez",    REGIMM,  0x01, BRANCH_RS, U_RS,        0,     F_DS | F_BRANCH | F_TAKEN_IF_RS_ZERO, 0, regimm,  regimm_BGEZ)       \
    X(bltzal,   "bltzal",  REGIMM,  0x10, BRANCH_RS, U_RS,        U_RA,  F_DS | F_BRANCH,                    0, regimm,    regimm_BLTZAL)     \
    X(bgezal,   "bgezal",  REGIMM,  0x11, BRANCH_RS, U_RS,        U_RA,  F_DS | F_BRANCH | F_TAKEN_IF_RS_ZERO, 0, regimm,  regimm_BGEZAL)     \
    /* the block scan takes every REGIMM word for a branch; an undefined one ends the run at itself */        \
    X(regimm_invalid, "?", REGIMM,  INSN_ANY, WORD,  U_RS,        0,     F_DS | F_BRANCH | F_UNKNOWN,        0, regimm,    unknown)           \
    X(j,        "j",       PRIMARY, 0x02, JUMP,      0,           0,     F_DS | F_JUMP,                      0, J,         J)                 \
    X(jal,      "jal",     PRIMARY, 0x03, JUMP,      0,           U_RA,  F_DS | F_JUMP,                      0, J,         J)                 \
    X(beq,      "beq",     PRIMARY, 0x04, BRANCH2,   U_RS | U_RT, 0,     F_DS | F_BRANCH | F_TAKEN_IF_SAME | F_NO_READ_IF_SAME, 0, conditional, BEQ) \
    X(bne,      "bne",     PRIMARY, 0x05, BRANCH2,   U_RS | U_RT, 0,     F_DS | F_BRANCH,                    0, conditional, BNE)             \
    X(blez,     "blez",    PRIMARY, 0x06, BRANCH_RS, U_RS,        0,     F_DS | F_BRANCH | F_TAKEN_IF_SAME,  0, conditional, BLEZ)            \
    X(bgtz,     "bgtz",    PRIMARY, 0x07, BRANCH_RS, U_RS,        0,     F_DS | F_BRANCH,                    0, conditional, BGTZ)            \
    X(addi,     "addi",    PRIMARY, 0x08, IMM_S,     U_RS,        U_RT,  0,                                  0, immediate, ADDIU)             \
    X(addiu,    "addiu",   PRIMARY, 0x09, IMM_S,     U_RS,        U_RT,  0,                                  0, immediate, ADDIU)             \
    X(slti,     "slti",    PRIMARY, 0x0a, IMM_S,     U_RS,        U_RT,  0,                                  0, immediate, SLTI)              \
    X(sltiu,    "sltiu",   PRIMARY, 0x0b, IMM_S,     U_RS,        U_RT,  0,                                  0, immediate, SLTI)              \
    X(andi,     "andi",    PRIMARY, 0x0c, IMM_U,     U_RS,        U_RT,  0,                                  0, immediate, logic_imm)         \
    X(ori,      "ori",     PRIMARY, 0x0d, IMM_U,     U_RS,        U_RT,  0,                                  0, immediate, logic_imm)         \
    X(xori,     "xori",    PRIMARY, 0x0e, IMM_U,     U_RS,        U_RT,  0,                                  0, immediate, logic_imm)         \
    X(lui,      "lui",     PRIMARY, 0x0f, LUI,       0,           U_RT,  0,                                  0, immediate, LUI)               \
    X(mult2,    "mult2",   PRIMARY, 0x19, MULT2,     U_RS,        U_MD,  F_INTERNAL,                         0, mult2,     meta_MULT2)        \
    X(multu2,   "multu2",  PRIMARY, 0x1a, MULT2,     U_RS,        U_MD,  F_INTERNAL,                         0, mult2,     meta_MULT2)        \
    X(lwu,      "lwu",     PRIMARY, 0x1b, MEM_META,      U_RS | U_RT, U_RT,  F_INTERNAL | F_LOAD | F_LOAD_DELAY | F_READ_EFFECT, 4, io, load) \
    X(swu,      "swu",     PRIMARY, 0x1c, MEM_META,      U_RS | U_RT, 0,     F_INTERNAL | F_STORE,               4, io,        store)             \
    X(lb,       "lb",      PRIMARY, 0x20, MEM,       U_RS,        U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT, 1, io,     load)              \
    X(lh,       "lh",      PRIMARY, 0x21, MEM,       U_RS,        U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT, 2, io,     load)              \
    X(lwl,      "lwl",     PRIMARY, 0x22, MEM,       U_RS | U_RT, U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT | F_PARTIAL, 4, io, partial_word) \
    X(lw,       "lw",      PRIMARY, 0x23, MEM,       U_RS,        U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT, 4, io,     load)              \
    X(lbu,      "lbu",     PRIMARY, 0x24, MEM,       U_RS,        U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT | F_ZERO_EXTEND, 1, io, load) \
    X(lhu,      "lhu",     PRIMARY, 0x25, MEM,       U_RS,        U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT | F_ZERO_EXTEND, 2, io, load) \
    X(lwr,      "lwr",     PRIMARY, 0x26, MEM,       U_RS | U_RT, U_RT,  F_LOAD | F_LOAD_DELAY | F_READ_EFFECT | F_PARTIAL, 4, io, partial_word) \
    X(sb,       "sb",      PRIMARY, 0x28, MEM,       U_RS | U_RT, 0,     F_STORE,                            1, io,        store)             \
    X(sh,       "sh",      PRIMARY, 0x29, MEM,       U_RS | U_RT, 0,     F_STORE,                            2, io,        store)             \
    X(swl,      "swl",     PRIMARY, 0x2a, MEM,       U_RS | U_RT, 0,     F_STORE | F_PARTIAL,                4, io,        partial_word)      \
    X(sw,       "sw",      PRIMARY, 0x2b, MEM,       U_RS | U_RT, 0,     F_STORE,                            4, io,        store)             \
    X(swr,      "swr",     PRIMARY, 0x2e, MEM,       U_RS | U_RT, 0,     F_STORE | F_PARTIAL,                4, io,        partial_word)      \
    X(lwc2,     "lwc2",    PRIMARY, 0x32, MEM_COP,   U_RS,        0,     F_LOAD | F_READ_EFFECT,             4, io,        load)              \
    X(swc2,     "swc2",    PRIMARY, 0x3a, MEM_COP,   U_RS,        0,     F_STORE,                            4, io,        store)             \
    X(block_end, ".end",   PRIMARY, 0x3b, WORD,      0,           0,     F_INTERNAL | F_UNKNOWN | F_ENDS_BLOCK, 0, unimplemented, unknown)   \
    /* the three primary opcodes after the meta word read rs, so no move crosses them */                      \
    X(reserved_3d, "?",    PRIMARY, 0x3d, WORD,      U_RS,        0,     F_UNKNOWN,                          0, unimplemented, unknown)       \
    X(reserved_3e, "?",    PRIMARY, 0x3e, WORD,      U_RS,        0,     F_UNKNOWN,                          0, unimplemented, unknown)       \
    X(reserved_3f, "?",    PRIMARY, 0x3f, WORD,      U_RS,        0,     F_UNKNOWN,                          0, unimplemented, unknown)       \
    X(invalid,  "?",       PRIMARY, INSN_ANY, WORD,  0,           0,     F_UNKNOWN,                          0, unimplemented, unknown)       \
    X(mfc0,     "mfc0",    COP0,    0x00, COP_MOVE,  0,           U_RT,  F_LOAD_DELAY | F_READ_EFFECT,       0, cop0,      CP0)               \
    X(cfc0,     "cfc0",    COP0,    0x02, COP_MOVE,  0,           U_RT,  F_LOAD_DELAY,                       0, cop0,      CP0)               \
    X(mtc0,     "mtc0",    COP0,    0x04, COP_MOVE,  U_RT,        0,     F_COP_WRITE,                        0, cop0,      CP0)               \
    X(ctc0,     "ctc0",    COP0,    0x06, COP_MOVE,  U_RT,        0,     F_COP_WRITE,                        0, cop0,      CP0)               \
    X(rfe,      "rfe",     COP0,    0x10, NONE,      0,           0,     0,                                  0, cop0,      CP0)               \
    X(cop0,     "cop0",    COP0,    INSN_ANY, COP_CMD, 0,         0,     0,                                  0, cop0,      CP0)               \
    X(mfc2,     "mfc2",    COP2,    0x00, COP_MOVE,  0,           U_RT,  F_LOAD_DELAY,                       0, cop2,      CP2)               \
    X(cfc2,     "cfc2",    COP2,    0x02, COP_MOVE,  0,           U_RT,  F_LOAD_DELAY,                       0, cop2,      CP2)               \
    X(mtc2,     "mtc2",    COP2,    0x04, COP_MOVE,  U_RT,        0,     F_COP_WRITE,                        0, cop2,      CP2)               \
    X(ctc2,     "ctc2",    COP2,    0x06, COP_MOVE,  U_RT,        0,     F_COP_WRITE,                        0, cop2,      CP2)               \
    X(cop2_invalid, "?",   COP2,    INSN_ANY, WORD,  0,           0,     F_UNKNOWN,                          0, cop2,      CP2)               \
    X(cop2,     "cop2",    COP2CMD, INSN_ANY, COP_CMD, 0,         0,     0,                                  0, cop2,      CP2)               \
    X(mov,      "meta.mov",  META,  0x00, META,      U_RS,        U_RD,  F_INTERNAL,                         0, meta,      meta)              \
    X(extc,     "meta.extc", META,  0x01, META,      U_RS,        U_RD,  F_INTERNAL,                         0, meta,      meta)              \
    X(exts,     "meta.exts", META,  0x02, META,      U_RS,        U_RD,  F_INTERNAL,                         0, meta,      meta)              \
    X(com,      "meta.com",  META,  0x03, META,      U_RS,        U_RD,  F_INTERNAL,                         0, meta,      meta)              \
    X(meta_invalid, "?",     META,  INSN_ANY, WORD,  U_RS,        0,     F_INTERNAL | F_UNKNOWN,             0, meta,      unknown)
// clang-format on

enum insn_id : uint8_t {
#define RECOMP_INSN_ENUM(id, ...) INSN_##id,
    RECOMP_INSN_TABLE(RECOMP_INSN_ENUM)
#undef RECOMP_INSN_ENUM
        INSN_COUNT
};

struct insn_info {
    const char* mnemonic;
    insn_key key;
    uint8_t value;
    insn_format format;
    uint8_t reads;
    uint8_t writes;
    uint32_t facts;
    uint8_t width;
};

inline constexpr insn_info kInsnTable[] = {
#define RECOMP_INSN_ROW(id, mn, key, value, fmt, reads, writes, facts, width, interp, emit)                 \
    {mn, KEY_##key, value, FMT_##fmt, reads, writes, facts, width},
    RECOMP_INSN_TABLE(RECOMP_INSN_ROW)
#undef RECOMP_INSN_ROW
};
static_assert(sizeof(kInsnTable) / sizeof(kInsnTable[0]) == INSN_COUNT, "one record per row");

constexpr const insn_info& insn_info_of(insn_id id) {
    return kInsnTable[id];
}

// Where each key's field sits in the word: shift and mask (the primary opcode is a key of its own; a
// GTE command has one row whatever its fields).
inline constexpr uint8_t kInsnKeyShift[KEY_COUNT] = {26, 0, 16, 21, 21, 0, 0};
inline constexpr uint8_t kInsnKeyMask[KEY_COUNT] = {0x3f, 0x3f, 0x1f, 0x1f, 0x1f, 0x00, 0x1f};

// Decoding tables, filled from the rows: a key's INSN_ANY row first, then its valued rows.
struct insn_decoder {
    uint8_t primary_key[64]; // the key each primary opcode decodes under
    // The row of each primary opcode that decodes alone (INSN_ANY for the keys with a field of their own):
    // most words a pass asks about are such, and the optimiser and the emitter decode every record dozens
    // of times.
    uint8_t primary_row[64];
    uint8_t sub[KEY_COUNT][64];
    bool consistent; // no two rows claim one encoding, every key has exactly one INSN_ANY row
};

constexpr insn_decoder make_insn_decoder() {
    insn_decoder d{};
    d.consistent = true;
    for (auto& k : d.primary_key)
        k = KEY_PRIMARY;
    for (uint32_t k = KEY_SPECIAL; k < KEY_COUNT; ++k)
        d.primary_key[kInsnKeyPrimary[k]] = static_cast<uint8_t>(k == KEY_COP2CMD ? static_cast<uint32_t>(KEY_COP2) : k);
    uint32_t any_rows[KEY_COUNT] = {};
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < INSN_COUNT; ++i) {
            const insn_info& r = kInsnTable[i];
            bool any = r.value == INSN_ANY;
            if (any != (pass == 0)) continue;
            uint8_t* slots = d.sub[r.key];
            uint32_t size = kInsnKeyMask[r.key] + 1u;
            if (any) {
                ++any_rows[r.key];
                for (uint32_t v = 0; v < size; ++v)
                    slots[v] = static_cast<uint8_t>(i);
                continue;
            }
            if (r.value >= size)
                d.consistent = false;
            else if (r.key == KEY_PRIMARY && d.primary_key[r.value] != KEY_PRIMARY)
                d.consistent = false;
            else if (kInsnTable[slots[r.value]].value != INSN_ANY)
                d.consistent = false;
            else
                slots[r.value] = static_cast<uint8_t>(i);
        }
    }
    for (uint32_t k = 0; k < KEY_COUNT; ++k)
        if (any_rows[k] != 1) d.consistent = false;
    for (uint32_t p = 0; p < 64; ++p)
        d.primary_row[p] = d.primary_key[p] == KEY_PRIMARY ? d.sub[KEY_PRIMARY][p] : INSN_ANY;
    return d;
}

inline constexpr insn_decoder kInsnDecoder = make_insn_decoder();
static_assert(kInsnDecoder.consistent, "every encoding decodes to one row, and every key has one fallback row");
static_assert(INSN_COUNT < INSN_ANY, "no row's index reads as the mark of a primary opcode with a field of its own");

// The row of an instruction word.
constexpr insn_id insn_decode(uint32_t c) {
    if (const uint8_t row = kInsnDecoder.primary_row[c >> 26]; row != INSN_ANY) return static_cast<insn_id>(row);
    uint32_t key = kInsnDecoder.primary_key[c >> 26];
    // A COP2 word with a non-zero function field, or the command bit in rs, is a GTE operation.
    if (key == KEY_COP2 && ((c & 0x3f) != 0 || (c & (0x10u << 21)))) key = KEY_COP2CMD;
    return static_cast<insn_id>(kInsnDecoder.sub[key][(c >> kInsnKeyShift[key]) & kInsnKeyMask[key]]);
}

constexpr const insn_info& insn_info_of_word(uint32_t c) {
    return kInsnTable[insn_decode(c)];
}

// A row the optimiser writes that does something: its encoding is reserved on the console, where a guest
// word of it raises the Reserved Instruction exception and does nothing else.
constexpr bool insn_is_record_only(insn_id id) {
    return (kInsnTable[id].facts & (F_INTERNAL | F_UNKNOWN)) == F_INTERNAL;
}

// The undefined word a guest word is held as when its encoding is one of those rows: the first primary
// opcode no row claims, with every field zero. It reads and writes nothing and ends the run where it stands.
constexpr uint32_t make_insn_undefined_word() {
    for (uint32_t p = 0; p < 64; ++p)
        if (kInsnDecoder.primary_row[p] == INSN_invalid) return p << 26;
    return 0;
}
inline constexpr uint32_t kInsnUndefinedWord = make_insn_undefined_word();
static_assert(insn_decode(kInsnUndefinedWord) == INSN_invalid, "the undefined word decodes as no instruction");

// A guest word as the recompiler holds it. Every word fetched from guest memory to be decoded or run goes
// through here, so that no guest word decodes as one of the optimiser's own records, which share their
// encodings with words the console leaves undefined; the records themselves are decoded with insn_decode.
// Only the look at a block's raw words for a delay slot skips it: no record has one.
constexpr uint32_t insn_guest_word(uint32_t c) {
    return insn_is_record_only(insn_decode(c)) ? kInsnUndefinedWord : c;
}

// The row of a guest word: never one of the optimiser's own records.
constexpr insn_id insn_decode_guest(uint32_t c) {
    return insn_decode(insn_guest_word(c));
}

// The word of a row with every operand field zero.
constexpr uint32_t insn_base_word(insn_id id) {
    const insn_info& r = kInsnTable[id];
    switch (r.key) {
    case KEY_PRIMARY:
        return static_cast<uint32_t>(r.value) << 26;
    case KEY_SPECIAL:
        return r.value;
    case KEY_REGIMM:
        return (1u << 26) | (static_cast<uint32_t>(r.value) << 16);
    case KEY_COP0:
    case KEY_COP2:
        return (static_cast<uint32_t>(kInsnKeyPrimary[r.key]) << 26) | (static_cast<uint32_t>(r.value) << 21) |
               (r.key == KEY_COP0 && r.value == 0x10 ? 0x10u : 0u);
    case KEY_COP2CMD:
        return (0x12u << 26) | (1u << 25);
    default:
        return (0x3cu << 26) | r.value;
    }
}

// Every valued row decodes back from its base word.
constexpr bool insn_table_round_trips() {
    for (uint32_t i = 0; i < INSN_COUNT; ++i) {
        const insn_info& r = kInsnTable[i];
        if (r.value == INSN_ANY) continue;
        if (insn_decode(insn_base_word(static_cast<insn_id>(i))) != i) return false;
    }
    return true;
}
static_assert(insn_table_round_trips(), "every row decodes back from its own encoding");

// The primary opcode of a valued row, or of its key.
constexpr uint32_t insn_primary(insn_id id) {
    const insn_info& r = kInsnTable[id];
    return r.key == KEY_PRIMARY ? r.value : kInsnKeyPrimary[r.key];
}
// The value of a row in its key's field (the primary opcode, the function, rt or rs field, or the meta
// sub-operation).
constexpr uint32_t insn_value(insn_id id) {
    return kInsnTable[id].value;
}
