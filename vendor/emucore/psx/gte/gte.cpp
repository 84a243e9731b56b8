// The register file, the binding of register blocks and the state walk of the geometry coprocessor.
#include "emucore/psx/gte/gte.h"

#include "emucore/psx/gte/gte_internal.h"
#include "emucore/state/emuss.h"

#include <bit>
#include <cstring>

using gte_detail::current;
using gte_detail::orgb;
using gte_detail::sext16;

// The two views start out pointing at this block's own arrays, and constant initialisation puts
// them there before any code runs, so register calls work without an earlier bind. A plain copy of
// a block would still carry its source's view pointers until GTE_BindState sets them.
constinit GteRegs gte_default_regs{{}, {}, 0, gte_default_regs.cr, gte_default_regs.dr, {}, {}};
constinit GteRegs* gte_cur = &gte_default_regs;
// While this is above zero, TransformXY returns before its precise-point push. It is a count
// rather than a switch, so each isolated run undoes just its own step.
constinit int32_t gte_isolated_depth = 0;

namespace {

// Number of leading bits equal to bit 31 (32 for 0 and for all ones).
uint32_t leadingSignBits(uint32_t value) {
    // A negative value is inverted so that its sign run becomes zeros: 0xFFFF0000 turns into
    // 0x0000FFFF and gives 16. For 0 and all ones the argument is 0, for which countl_zero is
    // defined as 32.
    return static_cast<uint32_t>(std::countl_zero((value & 0x80000000u) != 0 ? ~value : value));
}

// Control registers that hold a signed 16-bit value: reads sign-extend them and writes keep their upper half.
constexpr bool isHalfControl(uint32_t index) {
    // These indices must match the 0x0000FFFF entries of mask_table in GTE_WriteCR. 4, 12 and 20
    // are the last words of the three matrices, holding the ninth element alone. H (26) is
    // sign-extended on reads too, although the division uses it as unsigned.
    return index == 4 || index == 12 || index == 20 || index == 26 || index == 27 || index == 29 ||
           index == 30;
}

} // namespace

GteRegs* GTE_BindState(GteRegs* block) {
    GteRegs* g = block != nullptr ? block : &gte_default_regs;
    // Binding always resets the views, even for the block that is already current. A redirection
    // set up by GTE_SwitchRegisters ends here, and words changed in its buffer are not copied
    // back.
    g->cr_view = g->cr;
    g->dr_view = g->dr;
    gte_cur = g;
    return g;
}

GteRegs* GTE_CurState() {
    return current();
}

void GTE_Power() {
    GteRegs* g = current();
    g->flags = 0;
    g->cr_view = g->cr;
    g->dr_view = g->dr;
    std::memset(g->dr, 0, sizeof g->dr);
    std::memset(g->cr, 0, sizeof g->cr);
}

void GTE_SwitchRegisters(int save, uint32_t* buffer) {
    GteRegs* g = current();
    if (save != 0) {
        // The copy is taken from the block's own arrays, not through the views. Afterwards
        // register access and commands work directly in the buffer, so it must stay alive until
        // the views are moved off it.
        std::memcpy(buffer, g->dr, sizeof g->dr);
        std::memcpy(buffer + 32, g->cr, sizeof g->cr);
        g->dr_view = buffer;
        g->cr_view = buffer + 32;
    } else {
        // This brings back whatever was written to the buffer while the views pointed there. The
        // working flags are not part of the 64 words and stay as they are.
        std::memcpy(g->dr, buffer, sizeof g->dr);
        std::memcpy(g->cr, buffer + 32, sizeof g->cr);
        g->dr_view = g->dr;
        g->cr_view = g->cr;
    }
}

int32_t GTE_ExecuteIsolated(GteRegs* block, uint32_t instruction) {
    if (block == nullptr) return -1;
    GteRegs* remembered = current();
    ++gte_isolated_depth;
    GTE_BindState(block);
    // An unknown command yields 0 cycles, so -1 remains distinct as the answer for a null block.
    const int32_t cycles = GTE_Instruction(instruction);
    GTE_BindState(remembered);
    --gte_isolated_depth;
    return cycles;
}

uint32_t GTE_ReadDR(uint32_t index) {
    const uint32_t* dr = current()->dr_view;
    index &= 31;
    switch (index) {
    case GTE_VZ0:
    case GTE_VZ1:
    case GTE_VZ2:
    case GTE_IR0:
    case GTE_IR1:
    case GTE_IR2:
    case GTE_IR3:
        // Narrowing is repeated on reads because GTE_SwitchRegisters copies whole words without
        // normalising them.
        return static_cast<uint32_t>(sext16(dr[index]));
    case GTE_OTZ:
    case GTE_SZ0:
    case GTE_SZ1:
    case GTE_SZ2:
    case GTE_SZ3:
        return dr[index] & 0xFFFF;
    case GTE_IRGB:
    case GTE_ORGB:
        // Both registers are computed from the register words at read time; the words stored in
        // their slots are not consulted.
        return orgb(dr);
    default:
        return dr[index];
    }
}

void GTE_WriteDR(uint32_t index, uint32_t value) {
    uint32_t* dr = current()->dr_view;
    index &= 31;
    switch (index) {
    case GTE_VZ0:
    case GTE_VZ1:
    case GTE_VZ2:
    case GTE_IR0:
    case GTE_IR1:
    case GTE_IR2:
    case GTE_IR3:
        dr[index] = static_cast<uint32_t>(sext16(value));
        break;
    case GTE_OTZ:
    case GTE_SZ0:
    case GTE_SZ1:
    case GTE_SZ2:
    case GTE_SZ3:
        dr[index] = value & 0xFFFF;
        break;
    case GTE_SXY2:
        // Writing SXY2 replaces the newest point without moving the queue; SXYP mirrors it.
        dr[GTE_SXY2] = value;
        dr[GTE_SXYP] = value;
        break;
    case GTE_SXYP:
        // Writing SXYP pushes: slots A, B, C become B, C, D. The oldest slot must be overwritten
        // first, or one point would be copied through all of them. The precise screen FIFO does
        // not move.
        dr[GTE_SXY0] = dr[GTE_SXY1];
        dr[GTE_SXY1] = dr[GTE_SXY2];
        dr[GTE_SXY2] = value;
        dr[GTE_SXYP] = value;
        break;
    case GTE_IRGB:
        // Each 5-bit field lands in bits 7 to 11 of its IR register, so 0x0421 sets all three to
        // 0x80 and 0x7FFF sets them to 0xF80. The written word itself is not kept.
        dr[GTE_IR1] = (value & 0x1F) << 7;
        dr[GTE_IR2] = (value << 2) & 0xF80;
        dr[GTE_IR3] = (value >> 3) & 0xF80;
        break;
    case GTE_ORGB:
    // Writes to these two are dropped, since both hold derived results.
    case GTE_LZCR:
        break;
    case GTE_LZCS:
        dr[GTE_LZCS] = value;
        dr[GTE_LZCR] = leadingSignBits(value);
        break;
    default:
        dr[index] = value;
        break;
    }
}

uint32_t GTE_ReadCR(uint32_t index) {
    // Callers pass 0..31; the index is reduced anyway so that no value can reach outside the block.
    index &= 31;
    const uint32_t word = current()->cr_view[index];
    return isHalfControl(index) ? static_cast<uint32_t>(sext16(word)) : word;
}

void GTE_WriteCR(uint32_t index, uint32_t value) {
    static constexpr uint32_t mask_table[32] = {
        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
        0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF, 0x0000FFFF, 0xFFFFFFFF, 0x0000FFFF, 0x0000FFFF, 0xFFFFFFFF,
    };
    uint32_t* cr = current()->cr_view;
    // Reduced as in GTE_ReadCR: past 31 a write would land on the working flags and the views.
    index &= 31;
    if (index == GTE_FLAG) {
        // Bits 0 to 11 are dropped and bit 31 is recomputed from the error bits, whatever the
        // caller passed: 0x80001000 is stored as 0x00001000, because bit 12 is not an error bit.
        // The block's working flag word is not touched.
        cr[GTE_FLAG] = (value & 0x7FFFF000) | ((value & 0x7F87E000) != 0 ? 0x80000000u : 0);
        return;
    }
    const uint32_t mask = mask_table[index];
    // With 0x12340005 in H, writing 0xABCD8000 leaves 0x12348000, which GTE_ReadCR returns as
    // 0xFFFF8000.
    cr[index] = (cr[index] & ~mask) | (value & mask);
}

void PVX_pushSXYZ2f(float x, float y, float z) {
    gte_detail::pushPrecise(current(), x, y, z);
}

int PVX_NCLIP_valid() {
    return 0;
}

float PVX_NCLIP() {
    return 0.0f;
}

int GTE_StateAction(StateStream* state, int load) {
    GteRegs* g = current();
    // Going through the views means that a redirected block saves and loads the buffer's words,
    // while the flags come from the block itself.
    uint32_t* dr = g->dr_view;
    uint32_t* cr = g->cr_view;

    // Every field is filled from the current block first, so that a field the stream lacks keeps its value.
    uint32_t matrices[4][5] = {};
    uint32_t vectors[4][4] = {};
    for (int k = 0; k < 3; ++k) {
        // Five words hold nine packed 16-bit elements plus the upper half of the last word. The
        // fourth matrix, like the fourth vector, has no source here and stays zero.
        std::memcpy(matrices[k], cr + 8 * k, sizeof matrices[k]);
        for (int i = 0; i < 3; ++i)
            vectors[k][i] = cr[8 * k + 5 + i];
    }
    uint32_t ofx = cr[GTE_OFX], ofy = cr[GTE_OFY], dqb = cr[GTE_DQB];
    auto h = static_cast<uint16_t>(cr[GTE_H]), dqa = static_cast<uint16_t>(cr[GTE_DQA]);
    auto zsf3 = static_cast<uint16_t>(cr[GTE_ZSF3]), zsf4 = static_cast<uint16_t>(cr[GTE_ZSF4]);

    uint16_t vertices[3][4] = {};
    for (int k = 0; k < 3; ++k) {
        vertices[k][0] = static_cast<uint16_t>(dr[2 * k]);
        vertices[k][1] = static_cast<uint16_t>(dr[2 * k] >> 16);
        vertices[k][2] = static_cast<uint16_t>(dr[2 * k + 1]);
    }
    uint8_t rgbc[4];
    std::memcpy(rgbc, &dr[GTE_RGBC], 4);
    auto otz = static_cast<uint16_t>(dr[GTE_OTZ]);
    uint16_t ir[4];
    for (int k = 0; k < 4; ++k)
        ir[k] = static_cast<uint16_t>(dr[GTE_IR0 + k]);
    uint16_t xy[4][2];
    for (int k = 0; k < 4; ++k) {
        // The fourth slot is SXYP, which is taken from SXY2 because the two hold the same point.
        const uint32_t word = dr[GTE_SXY0 + (k < 3 ? k : 2)];
        xy[k][0] = static_cast<uint16_t>(word);
        xy[k][1] = static_cast<uint16_t>(word >> 16);
    }
    uint16_t zfifo[4];
    for (int k = 0; k < 4; ++k)
        zfifo[k] = static_cast<uint16_t>(dr[GTE_SZ0 + k]);
    uint8_t rgbFifo[3][4];
    for (int k = 0; k < 3; ++k)
        std::memcpy(rgbFifo[k], &dr[GTE_RGB0 + k], 4);
    uint32_t mac[4];
    std::memcpy(mac, &dr[GTE_MAC0], sizeof mac);
    uint32_t lzcs = dr[GTE_LZCS];
    // The count is recomputed from LZCS for the stream instead of being read from its register.
    uint32_t lzcr = leadingSignBits(lzcs);
    uint32_t reg23 = dr[GTE_REG23];

    constexpr uint32_t S = kStateFlagScalar, W32 = kStateFlag32, W16 = kStateFlag16;
    StateEntry table[] = {
        {cr, 128, W32, "CR"},
        {&g->flags, 4, S, "FLAGS"},
        {matrices, 80, W16, "&Matrices.Raw16[0][0]"},
        {vectors, 64, W32, "&CRVectors.All[0][0]"},
        {&ofx, 4, S, "OFX"},
        {&ofy, 4, S, "OFY"},
        {&h, 2, S, "H"},
        {&dqa, 2, S, "DQA"},
        {&dqb, 4, S, "DQB"},
        {&zsf3, 2, S, "ZSF3"},
        {&zsf4, 2, S, "ZSF4"},
        {vertices, 24, W16, "&Vectors[0][0]"},
        {rgbc, 4, 0, "RGB.Raw8"},
        {&otz, 2, S, "OTZ"},
        {ir, 8, W16, "IR"},
        {&xy[0][0], 2, S, "XY_FIFO[0].X"},
        {&xy[0][1], 2, S, "XY_FIFO[0].Y"},
        {&xy[1][0], 2, S, "XY_FIFO[1].X"},
        {&xy[1][1], 2, S, "XY_FIFO[1].Y"},
        {&xy[2][0], 2, S, "XY_FIFO[2].X"},
        {&xy[2][1], 2, S, "XY_FIFO[2].Y"},
        {&xy[3][0], 2, S, "XY_FIFO[3].X"},
        {&xy[3][1], 2, S, "XY_FIFO[3].Y"},
        {zfifo, 8, W16, "Z_FIFO"},
        {rgbFifo[0], 4, 0, "RGB_FIFO[0].Raw8"},
        {rgbFifo[1], 4, 0, "RGB_FIFO[1].Raw8"},
        {rgbFifo[2], 4, 0, "RGB_FIFO[2].Raw8"},
        {mac, 16, W32, "MAC"},
        {&lzcs, 4, S, "LZCS"},
        {&lzcr, 4, S, "LZCR"},
        {&reg23, 4, S, "Reg23"},
        {nullptr, 0, 0, nullptr},
    };
    const int result = EMUSS_StateAction(state, load, 0, table, "GTE");
    // A save or a failed load ends here, before any data word is rebuilt from the local copies.
    if (load == 0 || result == 0) return result;

    // The control words and FLAGS arrived in place; the data words are rebuilt from their fields. The
    // matrices, vectors and named control values are written for readers of the state only.
    for (int k = 0; k < 3; ++k) {
        // The cast comes before the shift because a uint16_t promotes to signed int, where 0x8000
        // << 16 would reach the sign bit.
        dr[2 * k] = vertices[k][0] | static_cast<uint32_t>(vertices[k][1]) << 16;
        dr[2 * k + 1] = static_cast<uint32_t>(sext16(vertices[k][2]));
    }
    std::memcpy(&dr[GTE_RGBC], rgbc, 4);
    dr[GTE_OTZ] = otz;
    for (int k = 0; k < 4; ++k)
        dr[GTE_IR0 + k] = static_cast<uint32_t>(sext16(ir[k]));
    // The words are stored directly, since GTE_WriteDR would push the queue when it reached SXYP.
    for (int k = 0; k < 4; ++k)
        dr[GTE_SXY0 + k] = xy[k][0] | static_cast<uint32_t>(xy[k][1]) << 16;
    for (int k = 0; k < 4; ++k)
        dr[GTE_SZ0 + k] = zfifo[k];
    for (int k = 0; k < 3; ++k)
        std::memcpy(&dr[GTE_RGB0 + k], rgbFifo[k], 4);
    dr[GTE_REG23] = reg23;
    std::memcpy(&dr[GTE_MAC0], mac, sizeof mac);
    dr[GTE_LZCS] = lzcs;
    dr[GTE_LZCR] = lzcr;
    // This has to follow the rebuild, as orgb works from the restored words.
    dr[GTE_IRGB] = dr[GTE_ORGB] = orgb(dr);
    return result;
}
