// Guest memory and coprocessor access from compiled code and the interpreter: the memory-map access
// routine with I/O-mode learning, the default region callbacks, the C wrappers generated code calls,
// the memset shortcut and the COP0 and GTE register moves.
#pragma once

#include "recomp-private.h"

#include <cstdint>

struct opcode;

uint32_t recomp_rw(recomp_state* state, uint32_t word, uint32_t base, uint32_t data, uint32_t* flags,
                   block* blk, uint16_t offset);

void recomp_rw_cb(recomp_state* state, uint32_t word);
void recomp_rw_generic_cb(recomp_state* state, uint32_t arg);
void recomp_mfc_cb(recomp_state* state, uint32_t word);
// A heard MFC2 whose value compiled code moved inline: cop2_transfer hears of it.
void recomp_mfc2_heard_cb(recomp_state* state, uint32_t word);
void recomp_mtc_cb(recomp_state* state, uint32_t word);
void recomp_cp_cb(recomp_state* state, uint32_t word);

// Clears a0 .. a0 + 4 * a1 when that range lies inside the entry holding a0 and that entry has no
// operations, and returns the cycles it cost; an a0 no entry holds is reported and costs 0, nothing
// cleared. Otherwise nothing is written and RECOMP_MEMSET_DECLINED tells the caller to run the guest's own
// loop.
constexpr int64_t RECOMP_MEMSET_DECLINED = -1;
int64_t recomp_memset(recomp_state* state);

// Further targets of the C-call wrapper (state, argument): RFE; and the revocation of the blocks
// over a written RAM word (argument: its RAM offset) or over the two words an unaligned word store
// touches.
void recomp_rfe_cb(recomp_state* state, uint32_t word);
void recomp_invalidate_word_cb(recomp_state* state, uint32_t ram_offset);
void recomp_invalidate_pair_cb(recomp_state* state, uint32_t ram_offset);

void recomp_segfault_cb(recomp_state* state, uint32_t address, const block* blk);

// Whether cop2_transfer, when set, hears of the move `word`: never of a COP0 move, of a GTE register move
// unless cop2_quiet_moves quiets it. LWC2 and SWC2 would answer yes, but none comes here: their accesses
// go through recomp_rw, which reports no transfer.
bool recomp_cop2_move_heard(const recomp_state* state, uint32_t word);
uint32_t recomp_mfc(recomp_state* state, uint32_t word);
uint32_t recomp_mfc2(recomp_state* state, uint8_t reg);
void recomp_mtc(recomp_state* state, uint32_t word, uint8_t reg, uint32_t value);
void recomp_mtc0(recomp_state* state, uint8_t reg, uint32_t value);
void recomp_mtc2(recomp_state* state, uint8_t reg, uint32_t value);
void recomp_ctc2(recomp_state* state, uint8_t reg, uint32_t value);
void recomp_rfe(recomp_state* state);
void recomp_cp(recomp_state* state, uint32_t word);

// Default callbacks for regions without ops, and for the accesses the client lets go straight to an I/O
// entry's host memory (IO_MODE_DIRECT_HW): direct host access; stores invalidate the words written
// unless bit 0 of the unsafe optimisation flags is set.
extern const recomp_region_ops recomp_default_ops;
