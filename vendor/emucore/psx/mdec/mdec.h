// The motion decoder core (MDEC): turns run-level coded macroblocks into 4-, 8-, 15- or 24-bit pixels.
// Guest code feeds command and coefficient words through the command/data register or DMA channel 0 and
// takes pixel words back through the data register or DMA channel 1.
//
// All of one machine's MDEC state lives in one `MdecState` block; every entry point but those that make, free
// and bind blocks works on the block that `mdec_cur` designates (the reason for the last refused load is one
// text for all blocks). The core processes its input as a resumable state machine: it may stop after any
// word (input empty, output full, clock budget spent) and continue where it stopped on the next call.
//
// Main thread only: the core, its globals and every block belong to the thread that runs guest code.
#pragma once

#include <cstdint>

struct StateStream;

// A FIFO of 32 words; positions wrap modulo 32. Callers test before pushing or popping.
struct MdecFifo {
    uint32_t data[32];
    uint32_t read_pos;
    uint32_t write_pos;
    uint32_t in_count;
};

struct MdecState {
    int32_t ClockCounter;
    uint32_t MDRPhase; // resume point: 0, 2, 4, 6, 8, 10 or 12
    MdecFifo InFIFO;
    MdecFifo OutFIFO;
    int8_t block_y[8][8];
    int8_t block_cb[8][8];
    int8_t block_cr[8][8];
    uint32_t Control; // bit 30 DMA in enabled, bit 29 DMA out enabled
    uint32_t Command;
    bool InCommand;
    uint8_t QMatrix[2][64]; // [0] luma, [1] chroma, in stream (zig-zag) order
    uint32_t QMIndex;
    int16_t IDCTMatrix[64]; // transposed, divided by 8
    uint32_t IDCTMIndex;
    uint8_t QScale;
    int16_t Coeff[64];
    uint32_t CoeffIndex; // stream position of the next coefficient: 0 to 63 between words
    uint32_t DecodeWB;   // 0 Cr, 1 Cb, 2 to 5 luma
    union {
        uint32_t pix32[48];
        uint8_t pix8[192];
    } PixelBuffer;
    uint32_t PixelBufferReadOffset;
    uint32_t PixelBufferCount32;
    uint16_t InCounter; // words still expected minus one, 0xFFFF once the last is in; 0 after a reset, and
                        // a command that takes no words leaves its own low half
    uint8_t RAMOffsetY;
    uint8_t RAMOffsetCounter;
    uint8_t RAMOffsetWWS;
    // The last data word came from the CPU, so a paced access decodes by the clocks that pass instead of at
    // once; a word given by DMA clears it.
    bool CpuFed;
    uint32_t PaceTimestamp; // the clock of the last paced access
};

extern MdecState mdec_default_state; // current whenever no machine's block is bound
extern MdecState* mdec_cur;          // the current block

MdecState* MDEC_NewState();
void MDEC_FreeState(MdecState* block);
// Makes `block` current (null: mdec_default_state); returns the bound block.
MdecState* MDEC_BindState(MdecState* block);
// Clears the current block except the FIFOs' data words.
void MDEC_Power();

// Register access: address bit 2 set selects control/status, clear selects command/data. The timestamp is
// ignored: for a caller without a clock, whatever the words given so far yield is there at once.
uint32_t MDEC_Read(int32_t timestamp, uint32_t address);
void MDEC_Write(int32_t timestamp, uint32_t address, uint32_t value);
// The machine's register access, the console's pace: as MDEC_Read and MDEC_Write, except that the words the
// CPU writes are decoded over the clocks that pass between accesses (`now`: the machine's clock in CPU
// cycles, modulo 2^32), so that a block's pixels reach the output FIFO 512 clocks after its last word, or
// after the block before it is done if that is later, not at once. Time in which the decoder waits for words
// or for room decodes nothing. Words DMA gave are decoded at once, as by MDEC_Read. A read of the data port
// while a block is being decoded waits for the block, as the console's does: the block takes the clocks it
// still owes, as do the blocks after it whose words are in until one gives pixels (Cr and Cb give none), and
// the read returns the first pixel word, or 0 when none come.
uint32_t MDEC_ReadPaced(uint32_t now, uint32_t address);
void MDEC_WritePaced(uint32_t now, uint32_t address, uint32_t value);
// DMA requests: the core wants an input word (its input FIFO empty, a command expecting words) while DMA in
// is enabled / has output words (a block's, at every depth) while DMA out is enabled; status bits 28 and 27.
bool MDEC_DMACanWrite();
bool MDEC_DMACanRead();
void MDEC_DMAWrite(uint32_t word);
// One output word; stores through `offset` the signed word offset at which it belongs within its block.
uint32_t MDEC_DMARead(uint32_t* offset);
// Advances the decoder by `clocks`.
void MDEC_Run(int32_t clocks);

// Saves (load 0) or loads the "MDEC" chunk; 1 when the walk succeeded and, for a load, the block took the
// stream. A load walks the stream into a copy of the block, reduces the FIFOs' positions and counts and the
// pixel count to their ranges, and brings back a block selector or words-per-row the decoder has no place
// for; it refuses (0, the block unchanged) what no decoder holds and what would stop it or its transfers: an
// input FIFO whose count is not the distance between its positions, a command flag that disagrees with the
// phase, a coefficient position past 63, a block selector other than 2 in a 4- or 8-bit decode, a table
// upload expecting more words than its command gives, and a CPU-fed decode's budget below 1 while it waits
// for a word or moves pixels out, or below 1 - 2 * 512 while a block waits for its decode time.
// Every other field loads as stored. `dataOnly` is handed to the walk as it is.
int MDEC_StateAction(StateStream* state, int load, int dataOnly = 0);
// Why the last load refused its stream's values: the entry, its value and the limit ("CoeffIndex 70, above
// 63"). Empty when the last load was taken, or refused because its stream did not read.
const char* MDEC_StateRefusal();
