#pragma once
// One machine's geometry coprocessor. The GTE core works on whichever register block is current; each
// machine owns one block inside its `Gte` and binds it before every operation, so any number of machines can
// live in one process while exactly one block is current at a time.
//
// Besides register access and command execution the wrapper hands out projected vertices: the integer
// screen word of a screen slot with its float position, depth, w and tag, which the vertex places attach to
// the guest words that receive the screen word. It also copies its whole state out and back for snapshots
// and guards.
//
// Main thread only, like the core.
#include "emucore/psx/gte/gte.h"

#include <cstdint>

class Core;

namespace psx::gte {

// What `Gte::projected` returns for one screen slot.
struct ProjectedVertex {
    std::uint32_t word = 0; // the integer screen word: x in the low half, y in the high half
    float x = 0.0f;
    float y = 0.0f;
    float depth = 0.0f;
    float w = 0.0f;
    std::uint32_t tag = 0;
};

} // namespace psx::gte

namespace psx::cpu {

// The raw copy of a machine's GTE: everything of the block except its views, which every binding sets
// again.
struct GteRawState {
    std::uint32_t registers[64] = {}; // the 32 data words, then the 32 control words
    std::uint32_t flags = 0;          // the working flag word
    PreciseScreenEntry precise_fifo[3] = {};
    ProjectionAdjustment adjustment = {};
};
static_assert(sizeof(GteRawState) == 256 + 4 + 60 + 20);

class Gte {
public:
    // Screen slots SXY0..SXY2 and the data registers that hold them.
    static constexpr std::uint32_t kScreenSlots = 3;

    // A cleared block (registers, flags, views, precise screen FIFO and adjustment); builds the core's
    // division table.
    explicit Gte(Core& core);
    // Releases the block first, so that the core never keeps pointing at a destroyed block.
    ~Gte();
    Gte(const Gte&) = delete;
    Gte& operator=(const Gte&) = delete;

    // Makes this machine's block the core's current block.
    void bind();
    // When this machine's block is current, makes the core's default block current; otherwise nothing.
    void release();

    // A data register; the core reduces the index to 5 bits. A screen word's value travels with its float
    // point through `projected`, so asking for index 12 to 15 here is a broken invariant of the caller (one
    // error line, then the process ends). An index past 31 is not refused: the core reduces it and answers
    // the word, a screen word too.
    std::uint32_t readData(std::uint32_t index);
    // Writes a data register. A write into the screen FIFO also sets the matching precise point to the
    // word's own position, so that the float copy never disagrees with the word the guest put there.
    void writeData(std::uint32_t index, std::uint32_t value);
    // Screen slot 0, 1 or 2 (SXY0..SXY2) as its integer word with the float point behind it; depth, w and
    // tag follow the projection adjustment while one is in force. A slot past 2 has no precise point (it
    // would be read from beyond the FIFO) and ends the process like a screen word read as a plain word.
    // Inline: while places are tracked the executor asks for it at each move and store of a screen register,
    // and after a GTE command for SXY2 (RTPS) or for all three slots (the other commands).
    psx::gte::ProjectedVertex projected(std::uint32_t slot) {
        if (slot >= kScreenSlots) badSlot(slot);
        // The block's own screen words: a command run in place leaves them there (executeOn), and outside one
        // they are what the core reads through its view. A screen word is read as it is, so the core need not
        // be asked.
        const PreciseScreenEntry& point = regs.precise_fifo[slot];
        psx::gte::ProjectedVertex vertex;
        vertex.word = regs.dr[GTE_SXY0 + slot];
        vertex.x = point.x;
        vertex.y = point.y;
        const ProjectionAdjustment& adjust = regs.adjustment;
        // Depths below 0 read as 0 (a NaN too).
        if (adjust.active != 0) {
            const float depth = point.z * adjust.scale - adjust.offset;
            vertex.depth = 0.0f < depth ? depth : 0.0f;
            vertex.w = point.w + adjust.w_add;
            vertex.tag = adjust.tag;
        } else {
            vertex.depth = 0.0f < point.z ? point.z : 0.0f;
            vertex.w = point.w;
            vertex.tag = point.tag;
        }
        return vertex;
    }
    std::uint32_t readControl(std::uint32_t index);
    // Writes a control register; a write of TRZ (register 7) also clears the projection adjustment.
    void writeControl(std::uint32_t index, std::uint32_t value);
    // Runs one command word on this machine's block. The command's cycle value is not passed on.
    void execute(std::uint32_t instruction);

    GteRawState saveRaw() const;
    // Copies a raw state into this machine's block; the core's current binding is left as it is.
    void restoreRaw(const GteRawState& state);

    // Runs one command in place on the executor's copy of the register words, as `writeBack` of that copy,
    // `execute` and a copy of the block's words back would: the precise point of every screen slot whose
    // word changed since the block last saw it is reset to the word's own position and SXYP is set equal to
    // SXY2 before the command runs. Afterwards the block holds the screen words (SXY0..SXYP) the precise
    // points belong to, which is all `projected` reads; its other words stay as they were until the
    // executor's `writeBack`.
    void executeOn(std::uint32_t (&data)[32], std::uint32_t (&control)[32], std::uint32_t instruction);

    // The executor's register write-back after guest code ran with its own copy of the 64 register words
    // (data words first, then control words): the precise point of every screen slot whose word changed is
    // reset to the new word's own position, all 64 words are copied in, SXYP is set equal to SXY2 and the
    // working flag word takes the value of FLAG.
    void writeBack(const std::uint32_t (&words)[64]);

    // The projection adjustment. The executor sets it from the vertex place of the word guest code moves
    // into TRZ and clears it on any other move into TRZ.
    const ProjectionAdjustment& adjustment() const { return regs.adjustment; }
    void setAdjustment(const ProjectionAdjustment& adjustment) { regs.adjustment = adjustment; }
    void clearAdjustment() { regs.adjustment = ProjectionAdjustment{}; }

    // The position the GPU takes from a screen word: bits 0-10 of each half with bit 10 as the sign
    // (-1024..1023), as floats, with depth, w and tag 0.
    static PreciseScreenEntry ownPosition(std::uint32_t word);
    // Whether a command word is one the ordering-table attribution counts as a perspective transform:
    // opcode 0x01 (RTPS) and 0x30 (RTPT). Opcode 0x00 runs as RTPS too but is not counted.
    static constexpr bool countsAsPerspectiveTransform(std::uint32_t instruction) {
        const std::uint32_t opcode = instruction & 0x3F;
        return opcode == 0x01 || opcode == 0x30;
    }

    // The owning machine.
    Core& core;
    // The machine's register block with its precise screen FIFO and projection adjustment. The executor
    // copies the 64 register words from `regs.dr`/`regs.cr` into its own copy when guest code starts and
    // hands them back through `writeBack` when it stops; in between its copy is the machine's. Save states
    // store the register words and the flags directly.
    GteRegs regs;

private:
    // A slot past SXY2 asked for: one error line, then the process ends.
    [[noreturn]] static void badSlot(std::uint32_t slot);
};

} // namespace psx::cpu
