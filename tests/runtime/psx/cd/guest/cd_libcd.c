/* Reads a file of the disc through the CD library's entry points the way a game does, with the library
   answered natively by the host: CdSearchFile, then two CdReads, each of which owes a data-ready
   completion that arrives later, inside an interrupt, at the ready callback the program installed.

   The host learns where the request lies through `break 1` (a0 = &request), binds the library at the
   entry addresses it finds there and fills in the destination and the sector count; the program then
   reads and waits for both callbacks. main returns 0, or the step that failed. */
typedef unsigned int u32;
typedef unsigned char u8;

#define CD_INDEX (*(volatile u8*)0x1F801800)
#define CD_REG2 (*(volatile u8*)0x1F801802)
#define I_STAT (*(volatile u32*)0x1F801070)
#define I_MASK (*(volatile u32*)0x1F801074)

#define IRQ_CDROM 4u

typedef void (*ready_callback)(u32 code, u8* result);

struct request {
    u32 read_entry;   /* the program's CdRead, CdSearchFile and ready-callback variable, for the host */
    u32 search_entry;
    u32 ready_slot;
    u32 destination;  /* filled in by the host */
    u32 sectors;
    u32 calls;        /* ready-callback invocations */
    u32 code;         /* a0 of the last one */
    u32 size;         /* the file's size from its record */
    u32 spins;        /* polls of the wait loop before the first callback arrived */
};

volatile struct request request;
volatile ready_callback ready_slot;

/* The library's entry points. The host answers them; these bodies only run when it does not. */
__attribute__((noipa)) int cd_search_file(u8* record, const char* name) {
    (void)record;
    (void)name;
    return 0;
}

__attribute__((noipa)) int cd_read(int sectors, u32* destination, int mode) {
    (void)sectors;
    (void)destination;
    (void)mode;
    return 0;
}

static void on_ready(u32 code, u8* result) {
    (void)result;
    request.code = code;
    request.calls = request.calls + 1;
}

int main(void) {
    u8 record[24];
    u32 half;
    request.read_entry = (u32)&cd_read;
    request.search_entry = (u32)&cd_search_file;
    request.ready_slot = (u32)&ready_slot;
    __asm__ volatile("move $4, %0\n\tbreak 1" ::"r"(&request) : "$4", "memory");

    ready_slot = on_ready;
    CD_INDEX = 1;
    CD_REG2 = 0x1F; /* every response type interrupts */
    I_STAT = ~IRQ_CDROM;
    I_MASK = I_MASK | IRQ_CDROM;

    if (cd_search_file(record, "\\DATA\\MUSIC.BIN;1") != (int)record) return 1;
    request.size = record[4] | (u32)record[5] << 8 | (u32)record[6] << 16 | (u32)record[7] << 24;

    half = request.sectors / 2;
    if (cd_read((int)half, (u32*)request.destination, 0x80) != 1) return 2;
    while (request.calls == 0)
        request.spins = request.spins + 1;
    if (cd_read((int)(request.sectors - half), (u32*)(request.destination + half * 2048), 0x80) != 1) return 3;
    while (request.calls < 2) {
    }
    return 0;
}
