/* Guest program the guest program test runs interpreted and compiled: arithmetic, a loop, loads and stores
   of every width and unaligned words through a packed structure; results go to a fixed buffer the test reads
   back. */
typedef unsigned int u32;

struct __attribute__((packed)) unaligned {
    unsigned char tag;
    u32 word;
    unsigned short half;
};

void asm_checks(volatile u32* out);

static volatile u32* const out = (volatile u32*)0x80100000;
static volatile u32 in[4] = {7, 0xfffffffe, 123456789, 0x80000000};

int main(void) {
    u32 a = in[0], b = in[1], c = in[2];
    out[0] = a + b;
    out[1] = a - c;
    out[2] = a * c;
    out[3] = c / a;
    out[4] = c % a;
    out[5] = (u32)((int)b / (int)a);
    out[6] = (u32)((int)b % (int)a);
    out[7] = c >> 3;
    out[8] = (u32)((int)in[3] >> 4);
    out[9] = c << 5;
    out[10] = (int)b < (int)a;
    out[11] = b < a;

    u32 sum = 0;
    for (u32 i = 0; i < 10; ++i)
        sum += (i & 1) ? i * 3 : i;
    out[12] = sum;

    volatile unsigned char* bytes = (volatile unsigned char*)0x80100100;
    volatile unsigned short* halves = (volatile unsigned short*)0x80100200;
    bytes[0] = 0x81;
    halves[0] = 0x8001;
    out[13] = (u32)(int)(signed char)bytes[0];
    out[14] = bytes[0];
    out[15] = (u32)(int)(short)halves[0];
    out[16] = halves[0];

    volatile struct unaligned* p = (volatile struct unaligned*)0x80100300;
    p->word = 0x12345678;
    p->half = 0xbeef;
    out[17] = p->word;
    out[18] = p->half;

    asm_checks(out + 32);
    return (int)sum;
}
