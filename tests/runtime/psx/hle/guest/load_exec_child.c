/* The executable the parent chain-loads: it marks that it ran and returns a known value. */
#include "bios.h"

int main(void) {
    RESULTS[2] = 0xC41D;
    return 0xC41D;
}
