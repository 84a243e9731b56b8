/* Draws a picture as a game does: the draw environment through the GP0 port, then an ordering table in RAM
   whose packets upload a CLUT and a texture and draw triangles, quads, lines and sprites, handed to the GPU
   by DMA channel 2 in linked-list mode. main waits for the channel to finish and returns 0. */
#include "draw_list.h"

#define GP0 (*(volatile unsigned*)0x1F801810)
#define GP1 (*(volatile unsigned*)0x1F801814)
#define D2_MADR (*(volatile unsigned*)0x1F8010A0)
#define D2_BCR (*(volatile unsigned*)0x1F8010A4)
#define D2_CHCR (*(volatile unsigned*)0x1F8010A8)
#define DPCR (*(volatile unsigned*)0x1F8010F0)

#define XY(x, y) ((unsigned)(x) | (unsigned)(y) << 16)

static volatile unsigned* const ot = (volatile unsigned*)DL_OT;
static volatile unsigned* pool = (volatile unsigned*)DL_POOL;

/* Starts a packet of n words in ordering-table slot `slot` and answers where its words go. */
static volatile unsigned* packet(unsigned slot, unsigned n) {
    volatile unsigned* node = pool;
    node[0] = n << 24 | (ot[slot] & 0xFFFFFFu);
    ot[slot] = (ot[slot] & 0xFF000000u) | ((unsigned)node & 0xFFFFFFu);
    pool += n + 1;
    return node + 1;
}

static void words(unsigned slot, const unsigned* w, unsigned n) {
    volatile unsigned* p = packet(slot, n);
    unsigned i;
    for (i = 0; i < n; ++i)
        p[i] = w[i];
}

int main(void) {
    static const unsigned env[] = DL_ENV_WORDS;
    unsigned i;
    volatile unsigned* p;

    for (i = 0; i < 6; ++i)
        GP0 = env[i];

    for (i = 0; i + 1 < DL_SLOTS; ++i)
        ot[i] = (DL_OT + 4u * (i + 1u)) & 0xFFFFFFu;
    ot[DL_SLOTS - 1] = 0xFFFFFFu;

    /* Slot 0: a 16-colour CLUT at (0, 480) (entry 0 transparent, the odd entries semi-transparent) and a
       64x16 4-bit texture at (640, 0). */
    p = packet(0, 3 + 8);
    p[0] = 0xA0000000u;
    p[1] = XY(0, 480);
    p[2] = XY(16, 1);
    for (i = 0; i < 8; ++i) {
        const unsigned a = 2 * i, b = 2 * i + 1;
        const unsigned ca = a == 0 ? 0 : (a * 2u) | (31u - a) << 5 | (a * 3u % 32u) << 10;
        const unsigned cb = 0x8000u | (b * 2u) | (31u - b) << 5 | (b * 5u % 32u) << 10;
        p[3 + i] = ca | cb << 16;
    }
    p = packet(0, 3 + 128);
    p[0] = 0xA0000000u;
    p[1] = XY(640, 0);
    p[2] = XY(16, 16);
    for (i = 0; i < 128; ++i)
        p[3 + i] = (i * 0x9E3779B1u) ^ (i << 7);

    /* Slot 2: polygons. */
    {
        const unsigned flat[] = {0x2000A0FFu, XY(0, 0), XY(120, 10), XY(20, 100)};
        const unsigned gouraud[] = {0x32FF0000u, XY(100, 20), 0x0000FF00u, XY(220, 60), 0x000000FFu,
                                    XY(140, 150)};
        const unsigned texturedQuad[] = {0x2C808080u, XY(160, 100), XY(0, 0) | (480u << 6) << 16,
                                         XY(260, 110),  XY(63, 0) | (10u | 1u << 5) << 16,
                                         XY(150, 200),  XY(0, 15), XY(250, 215), XY(63, 15)};
        const unsigned gouraudQuad[] = {0x3C4080C0u, XY(20, 120), XY(4, 2) | (480u << 6) << 16, 0x00C08040u,
                                        XY(90, 125), XY(40, 2) | (10u | 2u << 5) << 16, 0x00204060u,
                                        XY(25, 190), XY(4, 14), 0x00FFFFFFu, XY(95, 200), XY(40, 14)};
        words(2, flat, 4);
        words(2, gouraud, 6);
        words(2, texturedQuad, 9);
        words(2, gouraudQuad, 12);
    }

    /* Slot 4: lines. */
    {
        const unsigned line[] = {0x40FFFF00u, XY(5, 230), XY(300, 5)};
        const unsigned gouraudLine[] = {0x52FF00FFu, XY(10, 10), 0x0000FFFFu, XY(290, 220)};
        const unsigned polyLine[] = {0x4800FF80u, XY(30, 30), XY(80, 60), XY(40, 110), XY(130, 70),
                                     0x55555555u};
        words(4, line, 3);
        words(4, gouraudLine, 4);
        words(4, polyLine, 6);
    }

    /* Slot 5: sprites of every size, flat and textured, raw, modulated and neutral, opaque and blended. */
    {
        const unsigned flat[] = {0x60204080u, XY(200, 160), XY(60, 30)};
        const unsigned blended[] = {0x7A808000u, XY(210, 170)};
        const unsigned modulated[] = {0x64C06020u, XY(10, 140), XY(3, 1) | (480u << 6) << 16, XY(50, 12)};
        const unsigned raw[] = {0x65000000u, XY(70, 140), XY(0, 0) | (480u << 6) << 16, XY(64, 16)};
        const unsigned semi[] = {0x66808080u, XY(140, 190), XY(8, 4) | (480u << 6) << 16, XY(40, 12)};
        const unsigned one[] = {0x6CFFFFFFu, XY(300, 5), XY(9, 9) | (480u << 6) << 16};
        const unsigned eight[] = {0x74406080u, XY(300, 20), XY(32, 2) | (480u << 6) << 16};
        const unsigned sixteen[] = {0x7C808080u, XY(280, 40), XY(40, 0) | (480u << 6) << 16};
        const unsigned flipsOff = DL_ENV_E1 & ~0x1000u;
        const unsigned afterFlips[] = {0x7D000000u, XY(280, 60), XY(40, 0) | (480u << 6) << 16};
        words(5, flat, 3);
        words(5, blended, 2);
        words(5, modulated, 4);
        words(5, raw, 4);
        words(5, semi, 4);
        words(5, one, 3);
        words(5, eight, 3);
        words(5, sixteen, 3);
        /* Slot 6: the flips off, then one more sprite (a slot's packets run in the reverse order of their
           insertion). */
        words(6, afterFlips, 3);
        words(6, &flipsOff, 1);
    }

    DPCR |= 0x800u;      /* channel 2 on */
    GP1 = 0x04000002u;   /* DMA: CPU to GP0 */
    D2_MADR = DL_OT;
    D2_BCR = 0;
    D2_CHCR = 0x01000401u; /* from RAM, linked list, start */
    while ((D2_CHCR & 0x01000000u) != 0) {
    }
    return 0;
}
