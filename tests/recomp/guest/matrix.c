/* Guest kernel: 12 by 12 matrices of signed words multiplied round after round (multiplies, nested
   counted loops, strided loads). */
#include "kernels.h"

/* Folds each round's product into a running value and feeds its low bits back into one matrix, so
   a later round depends on the earlier ones. */
#define N 12
static int a[N][N], b[N][N], c[N][N];

int main(void) {
    u32 rounds = KERNEL_ROUNDS, seed = 7;
    for (u32 i = 0; i < N; ++i) {
        for (u32 j = 0; j < N; ++j) {
            /* The top 12 bits give 0 to 4095, so entries lie between -2048 and 2047. */
            a[i][j] = (int)(lcg(&seed) >> 20) - 2048;
            b[i][j] = (int)(lcg(&seed) >> 20) - 2048;
        }
    }
    u32 fold = 0;
    for (u32 r = 0; r < rounds; ++r) {
        for (u32 i = 0; i < N; ++i) {
            for (u32 j = 0; j < N; ++j) {
                int sum = 0;
                for (u32 k = 0; k < N; ++k)
                    sum += a[i][k] * b[k][j];
                c[i][j] = sum;
            }
        }
        for (u32 i = 0; i < N; ++i)
            for (u32 j = 0; j < N; ++j)
                fold = fold * 33u + (u32)c[i][j];
        a[r % N][(r * 5) % N] += (int)fold & 15;
    }
    KERNEL_RESULT = fold;
    KERNEL_DONE = rounds;
    return 0;
}
