/* Guest kernel: a recursive quicksort of 1024 signed words, round after round (calls and returns, stack
   traffic, data-dependent branches); the result folds the sorted array. */
#include "kernels.h"

#define COUNT 1024
static int values[COUNT];

static void quicksort(int* v, int lo, int hi) {
    while (lo < hi) {
        int pivot = v[(lo + hi) >> 1], i = lo, j = hi;
        while (i <= j) {
            while (v[i] < pivot)
                ++i;
            while (v[j] > pivot)
                --j;
            if (i <= j) {
                int t = v[i];
                v[i] = v[j];
                v[j] = t;
                ++i;
                --j;
            }
        }
        if (j - lo < hi - i) {
            quicksort(v, lo, j);
            lo = i;
        } else {
            quicksort(v, i, hi);
            hi = j;
        }
    }
}

int main(void) {
    u32 rounds = KERNEL_ROUNDS, seed = 99, fold = 0;
    for (u32 r = 0; r < rounds; ++r) {
        for (u32 i = 0; i < COUNT; ++i)
            values[i] = (int)lcg(&seed) >> 4;
        quicksort(values, 0, COUNT - 1);
        for (u32 i = 0; i < COUNT; ++i)
            fold = fold * 31u + (u32)values[i];
        for (u32 i = 1; i < COUNT; ++i)
            if (values[i - 1] > values[i]) fold ^= 0x80000000u;
    }
    KERNEL_RESULT = fold;
    KERNEL_DONE = rounds;
    return 0;
}
