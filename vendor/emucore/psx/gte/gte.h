// The geometry coprocessor (coprocessor 2): 32 data registers, 32 control registers, the flag register and
// the commands, bit-exact in fixed point. A machine's whole state lives in one register block, `GteRegs` (the
// division's seed table and the depth of isolated runs are the core's, shared by all); `gte_cur` names the
// current block and every register and command entry point works on it. Each machine embeds its own block
// and binds it before use, so several machines share this one core while exactly one block is current.
//
// Main thread only: the core, its globals and every block belong to the thread that runs guest code.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateStream;

// Float copy of one screen slot (SXY0..SXY2): pixels with the screen offsets included, and the depth divisor
// used for the point. Points the core pushes have w = 0 and tag = 0.
struct PreciseScreenEntry {
    float x;
    float y;
    float z;
    float w;
    uint32_t tag;
};

// Projection adjustment carried with the block for the machine's wrapper; the core never reads it.
struct ProjectionAdjustment {
    float scale;
    float offset;
    float w_add;
    uint32_t tag;
    uint32_t active; // not 0 while in force
};

// The register state block. `dr` and `cr` lie back to back (256 bytes, data words first), the order every
// 64-word image of them keeps (GTE_SwitchRegisters' buffer, the executor's copy, the saves), though each copy
// moves the two halves separately.
struct GteRegs {
    uint32_t dr[32];
    uint32_t cr[32];
    uint32_t flags;    // working flag word: the last command's, stored with cr[31] as it ends
    uint32_t* cr_view; // the control words every entry point reads and writes
    uint32_t* dr_view; // the data words every entry point reads and writes
    PreciseScreenEntry precise_fifo[3];
    ProjectionAdjustment adjustment;
};

static_assert(offsetof(GteRegs, cr) == offsetof(GteRegs, dr) + 32 * sizeof(uint32_t));
static_assert(sizeof(PreciseScreenEntry) == 20 && sizeof(ProjectionAdjustment) == 20);

// Data register numbers.
enum GteDataRegister : uint32_t {
    GTE_VXY0 = 0,
    GTE_VZ0 = 1,
    GTE_VXY1 = 2,
    GTE_VZ1 = 3,
    GTE_VXY2 = 4,
    GTE_VZ2 = 5,
    GTE_RGBC = 6,
    GTE_OTZ = 7,
    GTE_IR0 = 8,
    GTE_IR1 = 9,
    GTE_IR2 = 10,
    GTE_IR3 = 11,
    GTE_SXY0 = 12,
    GTE_SXY1 = 13,
    GTE_SXY2 = 14,
    GTE_SXYP = 15,
    GTE_SZ0 = 16,
    GTE_SZ1 = 17,
    GTE_SZ2 = 18,
    GTE_SZ3 = 19,
    GTE_RGB0 = 20,
    GTE_RGB1 = 21,
    GTE_RGB2 = 22,
    GTE_REG23 = 23,
    GTE_MAC0 = 24,
    GTE_MAC1 = 25,
    GTE_MAC2 = 26,
    GTE_MAC3 = 27,
    GTE_IRGB = 28,
    GTE_ORGB = 29,
    GTE_LZCS = 30,
    GTE_LZCR = 31,
};

// Control register numbers (matrices occupy five words from their first register).
enum GteControlRegister : uint32_t {
    GTE_RT = 0,
    GTE_TRX = 5,
    GTE_TRY = 6,
    GTE_TRZ = 7,
    GTE_LLM = 8,
    GTE_RBK = 13,
    GTE_GBK = 14,
    GTE_BBK = 15,
    GTE_LCM = 16,
    GTE_RFC = 21,
    GTE_GFC = 22,
    GTE_BFC = 23,
    GTE_OFX = 24,
    GTE_OFY = 25,
    GTE_H = 26,
    GTE_DQA = 27,
    GTE_DQB = 28,
    GTE_ZSF3 = 29,
    GTE_ZSF4 = 30,
    GTE_FLAG = 31,
};

extern "C" {

extern GteRegs gte_default_regs; // bound whenever no other block is
extern GteRegs* gte_cur;         // the current block; starts as gte_default_regs
extern int32_t gte_isolated_depth;
extern uint8_t DivTable[257]; // reciprocal seeds of the perspective division

// Builds DivTable. Rebuilding gives the same table.
void GTE_Init();
// Clears the current block's 64 register words and its working flags and points its views at its own words.
// The precise screen FIFO and the adjustment are left as they are.
void GTE_Power();
// Makes `block` current (null: gte_default_regs), points its views at its own words and returns it.
GteRegs* GTE_BindState(GteRegs* block);
GteRegs* GTE_CurState();
// save != 0: copies the current block's 64 words (data then control) into buffer[64] and points the views
// at it. save == 0: copies buffer[64] into the block's own words and points the views back at them.
void GTE_SwitchRegisters(int save, uint32_t* buffer);
// Runs one command on `block` without pushing precise screen points, then binds the block that was current
// before again (its views back on its own words). Returns the command's cycle value, or -1 for a null block.
int32_t GTE_ExecuteIsolated(GteRegs* block, uint32_t instruction);
// Runs one command word on the current block; returns its cycle value.
int32_t GTE_Instruction(uint32_t instruction);

uint32_t GTE_ReadDR(uint32_t index);
void GTE_WriteDR(uint32_t index, uint32_t value);
uint32_t GTE_ReadCR(uint32_t index);
void GTE_WriteCR(uint32_t index, uint32_t value);

// Saves (load 0) or loads the current block's register words and flags as the state-stream chunk "GTE" (its
// precise screen FIFO and adjustment stay out); the walk's result.
int GTE_StateAction(StateStream* state, int load);

// Precise-point hook of the projection: shifts the current block's precise screen FIFO and stores
// {x, y, z, 0, 0} as entry 2.
void PVX_pushSXYZ2f(float x, float y, float z);
// Precise-geometry hooks of NCLIP; they take no part, NCLIP always uses its integer formula.
int PVX_NCLIP_valid();
float PVX_NCLIP();

} // extern "C"
