/* Reads a file of the disc into RAM the way a game's own CD code does, with nothing between it and the
   drive: Setmode (double speed), Setloc, ReadN, then for each sector a data-ready interrupt, a data
   request and a DMA of its 2048 bytes; Pause at the end. Interrupts are taken by polling I_STAT with the
   CPU's interrupts left off.

   The host learns where to write the request through `break 1` (a0 = &request) and fills it in; the
   program then reads. main returns 0, or the step that failed. */
typedef unsigned int u32;
typedef unsigned char u8;

#define CD_INDEX (*(volatile u8*)0x1F801800)
#define CD_REG1 (*(volatile u8*)0x1F801801)
#define CD_REG2 (*(volatile u8*)0x1F801802)
#define CD_REG3 (*(volatile u8*)0x1F801803)
#define I_STAT (*(volatile u32*)0x1F801070)
#define DPCR (*(volatile u32*)0x1F8010F0)
#define DMA3_MADR (*(volatile u32*)0x1F8010B0)
#define DMA3_BCR (*(volatile u32*)0x1F8010B4)
#define DMA3_CHCR (*(volatile u32*)0x1F8010B8)

#define IRQ_CDROM 4u

struct request {
    u32 lba;
    u32 sectors;
    u32 destination;
    u32 interrupts; /* data-ready interrupts seen, for the host */
    u8 status[4];   /* first response bytes of Setmode, Setloc, ReadN and Pause's completion */
};

volatile struct request request;

static u8 bcd(u32 v) {
    return (u8)(((v / 10) << 4) | (v % 10));
}

/* Waits for the drive's interrupt, acknowledges it at the drive and in I_STAT, and answers its type; the
   first response byte goes to *first. */
static u32 wait_interrupt(u8* first) {
    u32 type;
    while ((I_STAT & IRQ_CDROM) == 0) {
    }
    I_STAT = ~IRQ_CDROM; /* before the drive's acknowledge, which may make the next response current */
    CD_INDEX = 1;
    type = CD_REG3 & 7u;
    *first = CD_REG1;
    CD_REG3 = 0x07;
    return type;
}

static void command(u8 cmd, const u8* params, int count) {
    int i;
    CD_INDEX = 0;
    for (i = 0; i < count; ++i)
        CD_REG2 = params[i];
    CD_INDEX = 0;
    CD_REG1 = cmd;
}

int main(void) {
    u8 params[3];
    u8 first = 0;
    u32 sector;
    u32 msf;
    u32 type;
    __asm__ volatile("move $4, %0\n\tbreak 1" ::"r"(&request) : "$4", "memory");

    I_STAT = ~IRQ_CDROM;
    CD_INDEX = 1;
    CD_REG2 = 0x1F; /* every response type interrupts */

    params[0] = 0x80; /* double speed, 2048-byte sectors */
    command(0x0E, params, 1);
    if (wait_interrupt(&first) != 3) return 1;
    request.status[0] = first;

    msf = request.lba + 150;
    params[0] = bcd(msf / 4500);
    params[1] = bcd((msf / 75) % 60);
    params[2] = bcd(msf % 75);
    command(0x02, params, 3);
    if (wait_interrupt(&first) != 3) return 2;
    request.status[1] = first;

    command(0x06, 0, 0);
    if (wait_interrupt(&first) != 3) return 3;
    request.status[2] = first;

    DPCR |= 0x8000u; /* channel 3 on */
    for (sector = 0; sector < request.sectors; ++sector) {
        if (wait_interrupt(&first) != 1) return 4;
        request.interrupts += 1;
        CD_INDEX = 0;
        CD_REG3 = 0x80; /* want data */
        DMA3_MADR = request.destination + sector * 2048u;
        DMA3_BCR = 0x00010200u; /* one block of 512 words */
        DMA3_CHCR = 0x11000000u;
        while ((DMA3_CHCR & 0x01000000u) != 0) {
        }
    }

    command(0x09, 0, 0);
    /* A sector announced before Pause may still be in the queue ahead of its answers. */
    do {
        type = wait_interrupt(&first);
    } while (type == 1);
    if (type != 3) return 5;
    if (wait_interrupt(&first) != 2) return 6;
    request.status[3] = first;
    return 0;
}
