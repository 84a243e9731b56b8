/* Shared by the guest kernels: the words the host reads and writes. The host sets the number of rounds
   before the run; the kernel leaves its result and the rounds it ran. */
typedef unsigned int u32;

#ifdef KERNEL_HOST_IO
/* Built for the host by the executor benchmark: the words live in the host program. */
extern volatile u32 KERNEL_HOST_IO[4];
#define KERNEL_IO KERNEL_HOST_IO
#else
#define KERNEL_IO ((volatile u32*)0x80100000)
#endif
#define KERNEL_ROUNDS (KERNEL_IO[0])
#define KERNEL_RESULT (KERNEL_IO[1])
#define KERNEL_DONE (KERNEL_IO[2])

static inline u32 lcg(u32* state) {
    *state = *state * 1103515245u + 12345u;
    return *state;
}
