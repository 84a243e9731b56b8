/* Runs, as a console test program would, the cases where the console's results were checked register by
   register: GPUSTAT after drawing written by the CPU and around the texture-disable bit, the OTC channel's
   control register, the MDEC fed by the CPU, and a gouraud triangle read back from VRAM. Every wait is
   bounded, so a register that never reaches its value shows as a wait that did not end rather than a hang
   (the wait before the VRAM read keeps no result). What it reads goes to CR_RESULTS; main returns 0. */
#include "console_rows.h"

#define REG(address) (*(volatile unsigned*)(address))
#define GP0 REG(0x1F801810u)
#define GP1 REG(0x1F801814u)
#define OTC_MADR REG(0x1F8010E0u)
#define OTC_BCR REG(0x1F8010E4u)
#define OTC_CHCR REG(0x1F8010E8u)
#define DPCR REG(0x1F8010F0u)
#define MDEC_DATA REG(0x1F801820u)
#define MDEC_CONTROL REG(0x1F801824u)

#define XY(x, y) ((unsigned)(x) | (unsigned)(y) << 16)
#define WAIT_LIMIT 20000u

static volatile unsigned* const out = (volatile unsigned*)CR_RESULTS;

/* 1 when (*reg AND mask) reached want within the limit, else 0. */
static unsigned waitFor(volatile unsigned* reg, unsigned mask, unsigned want) {
    unsigned i;
    for (i = 0; i < WAIT_LIMIT; ++i)
        if ((*reg & mask) == want) return 1;
    return 0;
}

static void busyLoop(void) {
    volatile unsigned n = 0;
    while (n < 20000u)
        n = n + 1;
}

/* A flat textured quad at (0, 0)-(16, 16) whose second vertex carries the texture page attribute. */
static void texturedQuad(unsigned page) {
    GP0 = 0x2C808080u;
    GP0 = XY(0, 0);
    GP0 = 0u;
    GP0 = XY(16, 0);
    GP0 = page << 16 | 15u;
    GP0 = XY(0, 16);
    GP0 = 15u << 8;
    GP0 = XY(16, 16);
    GP0 = 15u << 8 | 15u;
}

static void clearTable(unsigned start, unsigned chcr, unsigned runAt, unsigned waitAt) {
    OTC_MADR = start + 4u * (CR_OT_ENTRIES - 1u);
    OTC_BCR = CR_OT_ENTRIES;
    OTC_CHCR = chcr;
    out[runAt] = OTC_CHCR;
    out[waitAt] = waitFor(&OTC_CHCR, 0x11000000u, 0u);
}

int main(void) {
    unsigned i;

    /* GPUSTAT around a rectangle the CPU writes, DMA off. */
    GP1 = 0x00000000u;
    GP1 = 0x04000000u;
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | 1023u | 511u << 10;
    GP0 = 0xE5000000u;
    GP0 = 0x60204060u;
    GP0 = XY(0, 0);
    GP0 = XY(128, 128);
    out[CR_STAT_AT_ONCE] = GP1;
    busyLoop();
    out[CR_STAT_LATER] = GP1;
    out[CR_STAT_WAIT_ENDED] = waitFor(&GP1, 0x14000000u, 0x14000000u);

    /* The texture-disable bit: set while allowed, then an E1 write while not allowed. */
    GP1 = 0x09000001u;
    GP0 = 0xE1000800u;
    out[CR_STAT_DISABLED] = GP1;
    GP1 = 0x09000000u;
    GP0 = 0xE1000000u;
    out[CR_STAT_E1_CLEARS] = GP1;

    /* A polygon's page attribute: its bits 0 to 8 while not allowed, bit 11 too while allowed; bits 9 and 10
       stay E1's. */
    texturedQuad(0xFFFFu);
    out[CR_STAT_QUAD_PAGE_FFFF] = GP1 & 0x87FFu;
    GP1 = 0x09000001u;
    GP0 = 0xE1000FFFu;
    texturedQuad(0u);
    out[CR_STAT_QUAD_PAGE_0] = GP1 & 0x87FFu;

    /* The OTC channel's control register; the channel is enabled as a console program enables it. */
    DPCR |= 0x08000000u;
    OTC_CHCR = 0x70770703u;
    out[CR_OTC_CHCR_70770703] = OTC_CHCR;
    OTC_CHCR = 0u;
    out[CR_OTC_CHCR_0] = OTC_CHCR;
    OTC_CHCR = 0x8E88F8FCu;
    out[CR_OTC_CHCR_8E88F8FC] = OTC_CHCR;
    clearTable(CR_OT_PLAIN, 0x11000002u, CR_OTC_RUN_CHCR, CR_OTC_RUN_WAIT_ENDED);
    clearTable(CR_OT_CHOPPED, 0x11110102u, CR_OTC_CHOP_CHCR, CR_OTC_CHOP_WAIT_ENDED);

    /* The MDEC's tables written word by word by the CPU. */
    MDEC_CONTROL = 0x80000000u;
    MDEC_DATA = 0x40000001u;
    for (i = 0; i < 128u; i += 4)
        MDEC_DATA = CR_QUANT_BYTE(i) | CR_QUANT_BYTE(i + 1) << 8 | CR_QUANT_BYTE(i + 2) << 16 |
                    CR_QUANT_BYTE(i + 3) << 24;
    out[CR_MDEC_QUANT_WAIT_ENDED] = waitFor(&MDEC_CONTROL, 1u << 29, 0u);
    out[CR_MDEC_QUANT_STATUS] = MDEC_CONTROL;
    MDEC_DATA = 0x60000000u;
    for (i = 0; i < 32u; ++i)
        MDEC_DATA = (0x5A82u - 64u * i) | (0x7D8Au - 32u * i) << 16;
    out[CR_MDEC_IDCT_WAIT_ENDED] = waitFor(&MDEC_CONTROL, 1u << 29, 0u);
    out[CR_MDEC_IDCT_STATUS] = MDEC_CONTROL;

    /* A gouraud triangle without dithering, four pixels of it read back. */
    GP0 = 0xE1000000u;
    GP0 = 0x300000FFu;
    GP0 = XY(40, 223);
    GP0 = 0x0000FF00u;
    GP0 = XY(280, 223);
    GP0 = 0x00FF0000u;
    GP0 = XY(160, 16);
    GP0 = 0xC0000000u;
    GP0 = XY(160, 23);
    GP0 = XY(4, 1);
    waitFor(&GP1, 1u << 27, 1u << 27);
    out[CR_GOURAUD_160] = GP0;
    out[CR_GOURAUD_162] = GP0;
    return 0;
}
