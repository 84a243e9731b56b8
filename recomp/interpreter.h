// Fallback admission and the block interpreter: the reference execution of guest code, with the
// R3000A's branch delay slots and the load-delay cases the compiled code hands over.
#pragma once

#include "recomp-private.h"

#include <cstdint>

// Admission: records the event, asks the host, and on admission makes the reason current. The caller
// resets current_fallback_reason afterwards.
bool recomp_begin_fallback(recomp_state* state, uint32_t reason, uint32_t pc, int32_t detail);
void recomp_record_fallback_instruction(recomp_state* state);

uint32_t recomp_fallback_block(recomp_state* state, block* blk, uint32_t pc, uint32_t reason, int32_t detail);
uint32_t recomp_fallback_unsupported_control_flow(recomp_state* state, block* blk, uint32_t pc);
uint32_t recomp_check_load_delay(recomp_state* state, uint32_t pc, uint8_t reg);
uint32_t recomp_handle_load_delay(recomp_state* state, block* blk, uint32_t pc, uint8_t reg);

// Interprets blk from pc (which must lie inside it) and returns the next pc.
uint32_t recomp_emulate_block(recomp_state* state, block* blk, uint32_t pc);

// One interpreted block from pc, for the tests (the differential one among them): the exit flags are
// cleared first, the block at pc is got (built when needed) and interpreted once.
struct recomp_interpreter_result {
    bool ran;            // false when no block could be had at pc
    uint32_t next_pc;    // pc to continue at
    uint32_t exit_flags; // exit flags raised by the block
    uint32_t cycles;     // cycles the block added to the current count
};
recomp_interpreter_result recomp_interpret_block(recomp_state* state, uint32_t pc);

// Decides a branch or jump word at pc on the current registers: whether it is taken and where it
// goes (pc + 8 when not taken).
bool recomp_branch_is_taken(const recomp_state* state, uint32_t c);
uint32_t recomp_branch_target(const recomp_state* state, uint32_t c, uint32_t pc);
