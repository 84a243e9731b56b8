/* A program that keeps the devices of a save state busy, all but the GTE, the MDEC and the memory card,
   one display field at a time: it reads the three root counters (counter 2 on the system clock / 8, reset
   at a target), clears an ordering table by DMA channel 6, uploads a small picture into VRAM by DMA
   channel 2, writes sound RAM through the SPU's data port and retunes a playing voice, reads pad 1 over
   the serial port, and reads a file of the disc through the CD-ROM controller's registers and DMA channel
   3, serving the drive's interrupts by polling I_STAT (the CPU's interrupts stay off). Everything it
   learns is folded into words of `control`, so RAM, VRAM and sound RAM all depend on when each event
   happened.

   `break 1` hands the host `control` (a0) to fill in the file's place; `break 2` ends a field: the host
   advances the clock to the next field and resumes the program. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

#define I_STAT REG32(0x1F801070)
#define DPCR REG32(0x1F8010F0)
#define DMA2_MADR REG32(0x1F8010A0)
#define DMA2_BCR REG32(0x1F8010A4)
#define DMA2_CHCR REG32(0x1F8010A8)
#define DMA3_MADR REG32(0x1F8010B0)
#define DMA3_BCR REG32(0x1F8010B4)
#define DMA3_CHCR REG32(0x1F8010B8)
#define DMA6_MADR REG32(0x1F8010E0)
#define DMA6_BCR REG32(0x1F8010E4)
#define DMA6_CHCR REG32(0x1F8010E8)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define COUNTER_VALUE(n) REG32(0x1F801100u + 0x10u * (n))
#define COUNTER_MODE(n) REG32(0x1F801104u + 0x10u * (n))
#define COUNTER_TARGET(n) REG32(0x1F801108u + 0x10u * (n))
#define SPU(offset) REG16(0x1F801C00u + (offset))
#define JOY_DATA REG8(0x1F801040)
#define JOY_STAT REG16(0x1F801044)
#define JOY_MODE REG16(0x1F801048)
#define JOY_CTRL REG16(0x1F80104A)
#define JOY_BAUD REG16(0x1F80104E)
#define CD_INDEX REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)

#define IRQ_CDROM 4u
#define SECTOR_RING ((volatile u32*)0x80100000u) /* eight sectors of 2048 bytes */

struct control {
    u32 lba;        /* set by the host */
    u32 sectors;    /* set by the host */
    u32 fields;     /* fields ended */
    u32 read;       /* sectors moved into the ring */
    u32 interrupts; /* drive interrupts served */
    u32 status;     /* folded response types and first bytes */
    u32 counters;   /* folded root counter reads */
    u32 pads;       /* folded pad replies */
    u32 data;       /* folded first and last words of the sectors read */
};

volatile struct control control;
static u32 table[16];
static u32 pixels[8];

static u8 bcd(u32 v) {
    return (u8)(((v / 10) << 4) | (v % 10));
}

static void command(u8 cmd, const u8* params, int count) {
    int i;
    CD_INDEX = 0;
    for (i = 0; i < count; ++i)
        CD_REG2 = params[i];
    CD_INDEX = 0;
    CD_REG1 = cmd;
}

/* Serves the drive's interrupts that are up; a data-ready one moves its sector into the ring while the
   file has sectors left. */
static void serve_drive(void) {
    while ((I_STAT & IRQ_CDROM) != 0) {
        u32 type;
        u8 first;
        I_STAT = ~IRQ_CDROM;
        CD_INDEX = 1;
        type = CD_REG3 & 7u;
        first = CD_REG1;
        CD_REG3 = 0x07;
        control.interrupts += 1;
        control.status = control.status * 31u + type * 256u + first;
        if (type == 1 && control.read < control.sectors) {
            volatile u32* into = SECTOR_RING + (control.read & 7u) * 512u;
            CD_INDEX = 0;
            CD_REG3 = 0x80;
            DMA3_MADR = (u32)into;
            DMA3_BCR = 0x00010200u;
            DMA3_CHCR = 0x11000000u;
            while ((DMA3_CHCR & 0x01000000u) != 0) {
            }
            control.data = control.data * 33u + into[0] + into[511];
            control.read += 1;
            if (control.read == control.sectors) command(0x09, 0, 0); /* Pause */
        }
    }
}

static u32 exchange(u8 out) {
    u32 spins;
    JOY_DATA = out;
    for (spins = 0; (JOY_STAT & 2) == 0 && spins < 100000; spins++) {
    }
    return JOY_DATA;
}

static u32 serial_pad(void) {
    u32 id, ready, low, high;
    JOY_BAUD = 0x88;
    JOY_MODE = 0x0D;
    JOY_CTRL = 0x0003;
    exchange(0x01);
    id = exchange(0x42);
    ready = exchange(0);
    low = exchange(0);
    high = exchange(0);
    JOY_CTRL = 0;
    return id | ready << 8 | low << 16 | high << 24;
}

static void start_sound(void) {
    static const u16 block[8] = {0x0700, 0x7777, 0x7777, 0x7777, 0x9977, 0x9999, 0x9999, 0x9999};
    int i;
    SPU(0x1AA) = 0xC000;
    SPU(0x180) = 0x3FFF;
    SPU(0x182) = 0x3FFF;
    SPU(0x1A6) = 0x200;
    for (i = 0; i < 8; ++i)
        SPU(0x1A8) = block[i];
    for (i = 0; i < 2; ++i) {
        SPU(0x10 * i + 0x0) = 0x3FFF;
        SPU(0x10 * i + 0x2) = 0x3FFF;
        SPU(0x10 * i + 0x4) = 0x1000 >> i;
        SPU(0x10 * i + 0x6) = 0x200;
        SPU(0x10 * i + 0x8) = 0x000F;
        SPU(0x10 * i + 0xA) = 0x0000;
    }
    SPU(0x188) = 0x0003;
}

/* Waits for one of the drive's answers and takes it as serve_drive does. */
static void await_answer(void) {
    u32 before = control.interrupts;
    while (control.interrupts == before)
        serve_drive();
}

static void start_read(void) {
    u8 params[3];
    u32 msf = control.lba + 150;
    I_STAT = ~IRQ_CDROM;
    CD_INDEX = 1;
    CD_REG2 = 0x1F;
    params[0] = 0x80; /* double speed, 2048-byte sectors */
    command(0x0E, params, 1);
    await_answer();
    params[0] = bcd(msf / 4500);
    params[1] = bcd((msf / 75) % 60);
    params[2] = bcd(msf % 75);
    command(0x02, params, 3);
    await_answer();
    command(0x06, 0, 0);
    await_answer();
}

int main(void) {
    u32 field;
    __asm__ volatile("move $4, %0\n\tbreak 1" ::"r"(&control) : "$4", "memory");

    DPCR |= 0x08008800u; /* channels 2, 3 and 6 */
    COUNTER_MODE(2) = 0x0208; /* system clock / 8, reset at the target */
    COUNTER_TARGET(2) = 0x1234;
    start_sound();
    start_read();

    for (field = 0;; ++field) {
        u32 i;
        u32 acc = control.counters;
        u32 pad;
        for (i = 0; i < 64; ++i) {
            acc = acc * 31u + COUNTER_VALUE(0) + (COUNTER_VALUE(1) << 8) + (COUNTER_VALUE(2) << 16);
            serve_drive();
        }
        control.counters = acc;

        pad = serial_pad();
        control.pads = control.pads * 33u + pad;
        SPU(0x004) = (u16)(0x800 + ((pad >> 16) & 0xFF) * 4);

        DMA6_MADR = (u32)&table[15];
        DMA6_BCR = 16;
        DMA6_CHCR = 0x11000002u;
        while ((DMA6_CHCR & 0x01000000u) != 0) {
        }

        for (i = 0; i < 8; ++i)
            pixels[i] = acc ^ (field * 0x9E3779B9u) ^ table[i] ^ control.data ^ i;
        GP1 = 0x04000002; /* DMA: CPU to GP0 */
        GP0 = 0xA0000000;
        GP0 = ((256u + (field & 63u)) << 16) | ((field * 8u) & 1023u);
        GP0 = (2u << 16) | 8u;
        DMA2_MADR = (u32)pixels;
        DMA2_BCR = (1u << 16) | 8u;
        DMA2_CHCR = 0x01000201u;
        while ((DMA2_CHCR & 0x01000000u) != 0) {
        }

        SPU(0x1A6) = (u16)(0x400 + (field & 255u));
        for (i = 0; i < 4; ++i)
            SPU(0x1A8) = (u16)(acc >> (8 * i));

        control.fields = field + 1;
        __asm__ volatile("break 2" ::: "memory");
    }
    return 0;
}
