/* Soak program for the executor: frames of GTE perspective transforms and ordering-table clears by DMA,
   mixed into a checksum through a small function the host may replace natively. The program checks what
   it can check on its own (the cleared table, the projected points) and counts failures in `errors`.

   The host learns two addresses through breaks at the start: `break 1` with a0 = mix (the function to
   override) and `break 2` with a0 = fib (a routine it calls itself); `break 3` at the end hands it the
   error count. Every frame also sends a few words to the SPU by DMA, whose completion raises a kernel
   event from inside the guest's store. */
typedef unsigned int u32;

#define FRAMES 24
#define OT_LEN 64
#define POINTS 8

volatile u32 result;
volatile u32 errors;
volatile u32 frames_done;
static u32 ot[OT_LEN];

#define DMA4_MADR (*(volatile u32*)0x1F8010C0)
#define DMA4_BCR (*(volatile u32*)0x1F8010C4)
#define DMA4_CHCR (*(volatile u32*)0x1F8010C8)
#define DMA6_MADR (*(volatile u32*)0x1F8010E0)
#define DMA6_BCR (*(volatile u32*)0x1F8010E4)
#define DMA6_CHCR (*(volatile u32*)0x1F8010E8)
#define DPCR (*(volatile u32*)0x1F8010F0)

u32 mix(u32 a, u32 b) __attribute__((noipa));
u32 mix(u32 a, u32 b) {
    return a * 31u + (b ^ (b >> 7));
}

u32 fib(u32 n) __attribute__((noipa));
u32 fib(u32 n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

/* The break sits in the middle of its caller's block, with a0 reused after it: the host must see the
   value a0 held at the break. */
#define TELL_HOST(code, value)                                                                             \
    do {                                                                                                   \
        register u32 a0 __asm__("$4") = (value);                                                           \
        __asm__ volatile("break " #code ::"r"(a0) : "memory");                                             \
    } while (0)

#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define MFC2(out, reg) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define COP2(command) __asm__ volatile("nop\n\tnop\n\t.word " #command "\n\tnop\n\tnop")

/* Identity rotation, translation (0, 0, tz), screen offset (160, 120) and projection distance h. */
static void gte_setup(u32 tz, u32 h) {
    CTC2(0x1000, 0); /* R11 = 1.0, R12 = 0 */
    CTC2(0, 1);
    CTC2(0x1000, 2); /* R22 = 1.0 */
    CTC2(0, 3);
    CTC2(0x1000, 4); /* R33 = 1.0 */
    CTC2(0, 5);
    CTC2(0, 6);
    CTC2(tz, 7);
    CTC2(160u << 16, 24);
    CTC2(120u << 16, 25);
    CTC2(h, 26);
}

/* Projects (x, y, 0) with RTPS; with h equal to tz the point lands at (160 + x, 120 + y). */
static u32 project(int x, int y) {
    u32 xy = ((u32)y << 16) | ((u32)x & 0xFFFF);
    u32 sxy;
    MTC2(xy, 0);
    MTC2(0, 1);
    COP2(0x4A180001); /* RTPS */
    MFC2(sxy, 14);
    return sxy;
}

static void clear_ot(void) {
    DPCR |= 0x08000000u; /* the OTC channel runs only while enabled */
    DMA6_MADR = (u32)&ot[OT_LEN - 1];
    DMA6_BCR = OT_LEN;
    DMA6_CHCR = 0x11000002;
    while (DMA6_CHCR & 0x01000000) {
    }
}

static void send_to_spu(void) {
    DMA4_MADR = (u32)&ot[0];
    DMA4_BCR = 0x00010010; /* one block of 16 words */
    DMA4_CHCR = 0x01000201;
}

static void check_ot(void) {
    if ((ot[0] & 0x00FFFFFF) != 0x00FFFFFF) errors++;
    for (u32 i = 1; i < OT_LEN; ++i)
        if (ot[i] != ((u32)&ot[i - 1] & 0x00FFFFFF)) errors++;
}

int main(void) {
    TELL_HOST(1, (u32)mix);
    TELL_HOST(2, (u32)fib);

    u32 sum = 0x12345;
    for (u32 frame = 0; frame < FRAMES; ++frame) {
        for (u32 i = 0; i < OT_LEN; ++i)
            ot[i] = 0xDEADBEEF;
        clear_ot();
        check_ot();

        gte_setup(0x400, 0x400);
        for (u32 p = 0; p < POINTS; ++p) {
            int x = (int)(frame * 3 + p * 7) - 40;
            int y = (int)(p * 5) - (int)frame;
            u32 sxy = project(x, y);
            u32 expected = (((u32)(120 + y) & 0xFFFF) << 16) | ((u32)(160 + x) & 0xFFFF);
            if (sxy != expected) errors++;
            sum = mix(sum, sxy);
            ot[p] = sxy; /* overwrites the table's head; checked again next frame after the clear */
        }
        sum = mix(sum, ot[OT_LEN - 1]);
        send_to_spu();
        frames_done = frame + 1;
    }
    result = sum;
    TELL_HOST(3, errors);
    return (int)sum;
}
