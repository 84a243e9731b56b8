#include "psx/cpu/emu/gte.h"

#include "psx/core/core.h"
#include "psx/debug/ot_attr.h"

#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace psx::cpu {

namespace {

// Bits 0-10 of a 16-bit half, sign-extended from bit 10.
float vertexCoordinate(std::uint32_t half) {
    const auto bits = static_cast<std::int32_t>(half & 0x7FF);
    return static_cast<float>(bits >= 0x400 ? bits - 0x800 : bits);
}

} // namespace

Gte::Gte(Core& owner) : core(owner), regs{} {
    GTE_Init();
}

Gte::~Gte() {
    release();
}

void Gte::bind() {
    GTE_BindState(&regs);
}

void Gte::release() {
    if (GTE_CurState() == &regs) GTE_BindState(nullptr);
}

PreciseScreenEntry Gte::ownPosition(std::uint32_t word) {
    return PreciseScreenEntry{vertexCoordinate(word), vertexCoordinate(word >> 16), 0.0f, 0.0f, 0};
}

std::uint32_t Gte::readData(std::uint32_t index) {
    if (index >= GTE_SXY0 && index <= GTE_SXYP) {
        tallow::error("gte",
                      "data register {} read as a word; a projected vertex is read through Gte::projected",
                      index);
        std::abort();
    }
    bind();
    return GTE_ReadDR(index);
}

void Gte::writeData(std::uint32_t index, std::uint32_t value) {
    // The core reduces the index to 5 bits, so a write through an index past 31 lands in the screen FIFO as
    // well: the precise points follow the register the word really went to, or they would no longer belong
    // to their words.
    index &= 31;
    bind();
    GTE_WriteDR(index, value);
    if (index >= GTE_SXY0 && index <= GTE_SXY2) {
        regs.precise_fifo[index - GTE_SXY0] = ownPosition(value);
    } else if (index == GTE_SXYP) {
        regs.precise_fifo[0] = regs.precise_fifo[1];
        regs.precise_fifo[1] = regs.precise_fifo[2];
        regs.precise_fifo[2] = ownPosition(value);
    }
}

void Gte::badSlot(std::uint32_t slot) {
    tallow::error("gte", "projected vertex of screen slot {} asked for; the slots are 0 to 2", slot);
    std::abort();
}

std::uint32_t Gte::readControl(std::uint32_t index) {
    bind();
    return GTE_ReadCR(index);
}

void Gte::writeControl(std::uint32_t index, std::uint32_t value) {
    bind();
    GTE_WriteCR(index, value);
    if (index == GTE_TRZ) clearAdjustment();
}

void Gte::execute(std::uint32_t instruction) {
    bind();
    GTE_Instruction(instruction);
    // RTPS and RTPT are counted per guest function while attribution is on.
    if (countsAsPerspectiveTransform(instruction) && core.otAttrChannel.enabled()) core.otAttr().trackGte(&core);
}

GteRawState Gte::saveRaw() const {
    GteRawState state;
    std::memcpy(state.registers, regs.dr, sizeof regs.dr);
    std::memcpy(state.registers + 32, regs.cr, sizeof regs.cr);
    state.flags = regs.flags;
    std::copy(std::begin(regs.precise_fifo), std::end(regs.precise_fifo), state.precise_fifo);
    state.adjustment = regs.adjustment;
    return state;
}

void Gte::restoreRaw(const GteRawState& state) {
    std::memcpy(regs.dr, state.registers, sizeof regs.dr);
    std::memcpy(regs.cr, state.registers + 32, sizeof regs.cr);
    regs.flags = state.flags;
    std::copy(std::begin(state.precise_fifo), std::end(state.precise_fifo), regs.precise_fifo);
    regs.adjustment = state.adjustment;
}

void Gte::executeOn(std::uint32_t (&data)[32], std::uint32_t (&control)[32], std::uint32_t instruction) {
    bind();
    for (std::uint32_t slot = 0; slot < kScreenSlots; ++slot) {
        const std::uint32_t word = data[GTE_SXY0 + slot];
        if (word != regs.dr[GTE_SXY0 + slot]) regs.precise_fifo[slot] = ownPosition(word);
    }
    data[GTE_SXYP] = data[GTE_SXY2];
    // The core works through the block's views: pointed at the executor's words for the one command, the
    // command reads and writes them where they are instead of in copies made both ways around it.
    regs.dr_view = data;
    regs.cr_view = control;
    GTE_Instruction(instruction);
    regs.dr_view = regs.dr;
    regs.cr_view = regs.cr;
    std::memcpy(&regs.dr[GTE_SXY0], &data[GTE_SXY0], 4 * sizeof(std::uint32_t));
    if (countsAsPerspectiveTransform(instruction) && core.otAttrChannel.enabled())
        core.otAttr().trackGte(&core);
}

void Gte::writeBack(const std::uint32_t (&words)[64]) {
    bind();
    for (std::uint32_t slot = 0; slot < kScreenSlots; ++slot) {
        const std::uint32_t word = words[GTE_SXY0 + slot];
        if (word != regs.dr[GTE_SXY0 + slot]) regs.precise_fifo[slot] = ownPosition(word);
    }
    std::memcpy(regs.dr, words, sizeof regs.dr);
    std::memcpy(regs.cr, words + 32, sizeof regs.cr);
    regs.dr[GTE_SXYP] = regs.dr[GTE_SXY2];
    regs.flags = regs.cr[GTE_FLAG];
}

} // namespace psx::cpu
