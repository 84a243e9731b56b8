/* Guest kernel: an Adler-style checksum over 8 KiB of words, taken round after round (divisions by a
   constant, multiplies, loads in a tight loop). */
#include "kernels.h"

#define WORDS 2048
static u32 buf[WORDS];

int main(void) {
    u32 seed = 12345;
    for (u32 i = 0; i < WORDS; ++i)
        buf[i] = lcg(&seed);
    u32 rounds = KERNEL_ROUNDS, a = 1, b = 0;
    for (u32 r = 0; r < rounds; ++r) {
        for (u32 i = 0; i < WORDS; ++i) {
            u32 w = buf[i] ^ r;
            a = (a + (w & 0xffff)) % 65521u;
            b = (b + a) % 65521u;
            a = (a + (w >> 16)) % 65521u;
            b = (b + a) % 65521u;
        }
    }
    KERNEL_RESULT = (b << 16) | a;
    KERNEL_DONE = rounds;
    return 0;
}
