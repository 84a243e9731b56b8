/* One emulated field of a busy scene, again and again, for the field benchmark. Each field: integer and
   memory work over a table, GTE perspective transforms of every vertex, an ordering table of PRIMS
   primitives of every family (flat, shaded and textured triangles and quads, lines, sprites, rectangles,
   fills) built in RAM and handed to the GPU by DMA channel 2, and the 24 SPU voices keyed on with reverb.
   Then `break 1` ends the field; the host resumes after it.

   The host's control word at 0x80100000: bit 0 submits the table, bit 1 keys the voices (both clear: the
   guest's own work alone). */
typedef unsigned int u32;
typedef unsigned short u16;

#define PRIMS 3000
#define OT_LEN 1024
#define WORK_WORDS 4096

#define CONTROL (*(volatile u32*)0x80100000)
#define GP0 (*(volatile u32*)0x1F801810)
#define GP1 (*(volatile u32*)0x1F801814)
#define DMA2_MADR (*(volatile u32*)0x1F8010A0)
#define DMA2_BCR (*(volatile u32*)0x1F8010A4)
#define DMA2_CHCR (*(volatile u32*)0x1F8010A8)
#define DMA6_MADR (*(volatile u32*)0x1F8010E0)
#define DMA6_BCR (*(volatile u32*)0x1F8010E4)
#define DMA6_CHCR (*(volatile u32*)0x1F8010E8)
#define DPCR (*(volatile u32*)0x1F8010F0)
#define SPU16(offset) (*(volatile u16*)(0x1F801C00 + (offset)))

#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define MFC2(out, reg) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define COP2(command) __asm__ volatile("nop\n\tnop\n\t.word " #command "\n\tnop\n\tnop")

static u32 ot[OT_LEN];
static u32 packets[PRIMS * 10];
static u32 work[WORK_WORDS];
volatile u32 checksum;

static u32 seed = 12345;
static u32 rnd(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

/* A rotation about the y axis by a step of the field, translation (0, 0, 1024), screen centre (160, 120). */
static void gte_setup(u32 field) {
    int c = 4096 - (int)(field & 63), s = (int)(field & 63) * 8;
    CTC2(((u32)0 << 16) | ((u32)c & 0xFFFF), 0); /* R11 = c, R12 = 0 */
    CTC2(((u32)0 << 16) | ((u32)s & 0xFFFF), 1); /* R13 = s, R21 = 0 */
    CTC2(((u32)0 << 16) | 4096u, 2);            /* R22 = 1.0, R23 = 0 */
    CTC2((u32)-s & 0xFFFF, 3);                  /* R31 = -s, R32 = 0 */
    CTC2((u32)c & 0xFFFF, 4);                   /* R33 = c */
    CTC2(0, 5);
    CTC2(0, 6);
    CTC2(1024, 7);
    CTC2(160u << 16, 24);
    CTC2(120u << 16, 25);
    CTC2(512, 26);
}

static u32 project(int x, int y, int z) {
    u32 sxy;
    MTC2(((u32)y << 16) | ((u32)x & 0xFFFF), 0);
    MTC2((u32)z & 0xFFFF, 1);
    COP2(0x4A180001); /* RTPS */
    MFC2(sxy, 14);
    return sxy;
}

static void integer_work(u32 field) {
    u32 sum = field;
    for (u32 i = 0; i < WORK_WORDS; ++i) {
        u32 v = work[i] ^ (sum >> 3);
        sum = sum * 33u + v;
        work[(i * 7) & (WORK_WORDS - 1)] = v + i;
    }
    for (u32 i = 0; i + 1 < WORK_WORDS; i += 2) {
        u32 a = work[i], b = work[i + 1];
        if (a > b) {
            work[i] = b;
            work[i + 1] = a;
        }
    }
    checksum = sum;
}

static void clear_ot(void) {
    DMA6_MADR = (u32)&ot[OT_LEN - 1];
    DMA6_BCR = OT_LEN;
    DMA6_CHCR = 0x11000002;
    while (DMA6_CHCR & 0x01000000) {
    }
}

static u32* add(u32* p, u32 words, u32 z) {
    p[0] = (words << 24) | (ot[z] & 0x00FFFFFF);
    ot[z] = (u32)p & 0x00FFFFFF;
    return p + 1 + words;
}

static u32 vertex(int cx, int cy, int spread) {
    int x = cx + (int)(rnd() % (u32)(2 * spread)) - spread;
    int y = cy + (int)(rnd() % (u32)(2 * spread)) - spread;
    return project(x, y, (int)(rnd() & 255));
}

static void build_ot(void) {
    u32* p = packets;
    for (u32 i = 0; i < PRIMS; ++i) {
        const u32 pick = rnd() % 11;
        const u32 z = rnd() & (OT_LEN - 1);
        const int cx = (int)(rnd() % 320) - 160, cy = (int)(rnd() % 240) - 120;
        const u32 colour = rnd() & 0xFFFFFF;
        const u32 uv = rnd() & 0xFFFF;
        u32* w = p + 1;
        switch (pick) {
        case 0: /* flat triangle */
            w[0] = 0x20000000 | colour;
            w[1] = vertex(cx, cy, 20);
            w[2] = vertex(cx, cy, 20);
            w[3] = vertex(cx, cy, 20);
            p = add(p, 4, z);
            break;
        case 1: /* shaded triangle */
            w[0] = 0x30000000 | colour;
            w[1] = vertex(cx, cy, 20);
            w[2] = rnd() & 0xFFFFFF;
            w[3] = vertex(cx, cy, 20);
            w[4] = rnd() & 0xFFFFFF;
            w[5] = vertex(cx, cy, 20);
            p = add(p, 6, z);
            break;
        case 2: /* textured triangle, 8-bit CLUT */
            w[0] = 0x24808080;
            w[1] = vertex(cx, cy, 20);
            w[2] = (0x7800u << 16) | uv;
            w[3] = vertex(cx, cy, 20);
            w[4] = (0x008Au << 16) | (uv ^ 0x1010);
            w[5] = vertex(cx, cy, 20);
            w[6] = uv ^ 0x2020;
            p = add(p, 7, z);
            break;
        case 3: /* flat quad, semi-transparent */
            w[0] = 0x2A000000 | colour;
            w[1] = vertex(cx, cy, 16);
            w[2] = vertex(cx, cy, 16);
            w[3] = vertex(cx, cy, 16);
            w[4] = vertex(cx, cy, 16);
            p = add(p, 5, z);
            break;
        case 4: /* shaded quad */
            w[0] = 0x38000000 | colour;
            for (u32 k = 0; k < 4; ++k) {
                w[1 + 2 * k] = vertex(cx, cy, 16);
                if (k < 3) w[2 + 2 * k] = rnd() & 0xFFFFFF;
            }
            p = add(p, 8, z);
            break;
        case 5: /* textured quad, 4-bit CLUT */
            w[0] = 0x2C808080;
            w[1] = vertex(cx, cy, 16);
            w[2] = (0x7820u << 16) | uv;
            w[3] = vertex(cx, cy, 16);
            w[4] = (0x000Au << 16) | (uv ^ 0x0808);
            w[5] = vertex(cx, cy, 16);
            w[6] = uv ^ 0x1010;
            w[7] = vertex(cx, cy, 16);
            w[8] = uv ^ 0x1818;
            p = add(p, 9, z);
            break;
        case 6: /* line and shaded line */
            if (rnd() & 1) {
                w[0] = 0x40000000 | colour;
                w[1] = vertex(cx, cy, 30);
                w[2] = vertex(cx, cy, 30);
                p = add(p, 3, z);
            } else {
                w[0] = 0x50000000 | colour;
                w[1] = vertex(cx, cy, 30);
                w[2] = rnd() & 0xFFFFFF;
                w[3] = vertex(cx, cy, 30);
                p = add(p, 4, z);
            }
            break;
        case 7: /* textured sprite */
            w[0] = 0x64808080;
            w[1] = vertex(cx, cy, 4);
            w[2] = (0x7800u << 16) | uv;
            w[3] = ((8 + (rnd() & 15)) << 16) | (8 + (rnd() & 15));
            p = add(p, 4, z);
            break;
        case 8: /* 16 x 16 flat rectangle */
            w[0] = 0x78000000 | colour;
            w[1] = vertex(cx, cy, 4);
            p = add(p, 2, z);
            break;
        case 9: /* flat rectangle of any size */
            w[0] = 0x60000000 | colour;
            w[1] = vertex(cx, cy, 4);
            w[2] = ((4 + (rnd() & 31)) << 16) | (4 + (rnd() & 31));
            p = add(p, 3, z);
            break;
        default: /* a small fill beside the picture */
            w[0] = 0x02000000 | colour;
            w[1] = ((rnd() & 255) << 16) | (512 + (rnd() & 0x1F0));
            w[2] = (16u << 16) | 16u;
            p = add(p, 3, z);
            break;
        }
    }
}

static void submit(void) {
    GP1 = 0x04000002; /* DMA to GP0 */
    DMA2_MADR = (u32)&ot[OT_LEN - 1];
    DMA2_BCR = 0;
    DMA2_CHCR = 0x01000401;
    while (DMA2_CHCR & 0x01000000) {
    }
}

static void draw_environment(void) {
    GP1 = 0x00000000;            /* reset */
    GP1 = 0x08000001;            /* 320 x 240, NTSC */
    GP1 = 0x03000000;            /* display on */
    GP0 = 0xE1000608;            /* texture page (512, 0), dithering, drawing to the display area */
    GP0 = 0xE3000000;            /* drawing area from (0, 0) */
    GP0 = 0xE4000000 | (239u << 10) | 319u;
    GP0 = 0xE5000000 | (120u << 11) | 160u; /* offset: (160, 120) is the screen centre */
}

static void key_voices(u32 field) {
    SPU16(0x1AA) = 0xC080;       /* on, unmuted, reverb writes */
    SPU16(0x180) = 0x3FFF;       /* main volume */
    SPU16(0x182) = 0x3FFF;
    SPU16(0x184) = 0x2000;       /* reverb output volume */
    SPU16(0x186) = 0x2000;
    SPU16(0x1A2) = 0xE000;       /* reverb work area */
    for (u32 v = 0; v < 24; ++v) {
        SPU16(v * 16 + 0) = 0x1000;
        SPU16(v * 16 + 2) = 0x1000;
        SPU16(v * 16 + 4) = 0x0800 + (u16)(v * 64 + (field & 255));
        SPU16(v * 16 + 6) = 0x0200;
        SPU16(v * 16 + 8) = 0x00FF;
        SPU16(v * 16 + 10) = 0x9FC0;
    }
    SPU16(0x198) = 0xFFFF;       /* every voice into the reverb */
    SPU16(0x19A) = 0x00FF;
    SPU16(0x188) = 0xFFFF;       /* key on */
    SPU16(0x18A) = 0x00FF;
}

int main(void) {
    DPCR = DPCR | 0x08000800; /* channels 2 and 6 on */
    draw_environment();
    for (u32 i = 0; i < WORK_WORDS; ++i)
        work[i] = rnd();
    for (u32 field = 0;; ++field) {
        const u32 control = CONTROL;
        integer_work(field);
        gte_setup(field);
        clear_ot();
        build_ot();
        if (control & 1) submit();
        if (control & 2) key_voices(field);
        __asm__ volatile("break 1" ::: "memory");
    }
    return 0;
}
