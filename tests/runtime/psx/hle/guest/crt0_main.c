/* The main of the crt0 program: it relies on what the native start-up did (a cleared .bss, the heap that
   InitHeap received) and leaves what it saw at RESULTS. */
#include "bios.h"

/* External, so the compiler cannot assume it still holds its initial zeros. */
unsigned cleared[8];

int main(void) {
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= cleared[i];
    RESULTS[0] = bits;
    RESULTS[1] = (unsigned)bios_malloc(64);
    RESULTS[2] = (unsigned)bios_malloc(64);
    return 7;
}
