/* Calls served rows of the A0 and B0 tables, leaving their answers at RESULTS, then an unserved row of the
   C0 table: the run must end there, so the marker after it stays unwritten. */
#include "bios.h"

static char heap[256];
static char copy[16];

int main(void) {
    RESULTS[0] = bios_strlen("kestrava");
    RESULTS[1] = bios_direct_strlen("native");
    bios_strcpy(copy, "copied");
    RESULTS[2] = copy[0] == 'c' && copy[5] == 'd' && copy[6] == 0;
    RESULTS[3] = (unsigned)bios_atoi("  -42x");
    bios_srand(1);
    RESULTS[4] = bios_rand();
    RESULTS[5] = bios_rand();

    bios_init_heap(heap, sizeof heap);
    char* a = bios_malloc(10);
    char* b = bios_malloc(10);
    bios_free(a);
    char* c = bios_malloc(8);
    RESULTS[6] = (unsigned)(b - heap);
    RESULTS[7] = (unsigned)(c - heap);
    unsigned* zeroed = bios_calloc(3, 4);
    RESULTS[8] = zeroed[0] | zeroed[1] | zeroed[2];

    bios_printf("%s=%d %x %5d|%8s|%c|%.1f|%d %d\n", "five", 5, 0xBEEF, 42, "pad", 'k', 7, 8, 9);
    bios_puts("line from the guest\n");
    RESULTS[9] = bios_open_thread(0, 0, 0);

    RESULTS[10] = 0x600DF00D;
    bios_unserved();
    RESULTS[11] = 1;
    return 0;
}
