/* Keys on one SPU voice the way a game's sound code does: sound RAM gets one looping ADPCM block through the
   data port (a square wave of 14 samples up, 14 down), voice 0 is set to play it at 44,100 Hz with full
   volumes and an immediate attack, and the voice is keyed on. main returns 0 and the host listens. */
typedef unsigned short u16;

#define SPU(offset) (*(volatile u16*)(0x1F801C00u + (offset)))

int main(void) {
    static const u16 block[8] = {
        0x0700,                         /* shift 0, filter 0; loop start, end, repeat */
        0x7777, 0x7777, 0x7777, 0x9977, /* +7 × 14 samples ... */
        0x9999, 0x9999, 0x9999,         /* ... then -7 × 14 */
    };
    int i;
    SPU(0x1AA) = 0xC000; /* on, unmuted */
    SPU(0x180) = 0x3FFF; /* main volume */
    SPU(0x182) = 0x3FFF;
    SPU(0x1A6) = 0x200; /* transfer address: byte 0x1000 */
    for (i = 0; i < 8; ++i)
        SPU(0x1A8) = block[i];
    SPU(0x000) = 0x3FFF; /* voice 0: volumes, pitch 1.0, start, envelope */
    SPU(0x002) = 0x3FFF;
    SPU(0x004) = 0x1000;
    SPU(0x006) = 0x200;
    SPU(0x008) = 0x000F; /* fastest attack, sustain at the top */
    SPU(0x00A) = 0x0000;
    SPU(0x188) = 0x0001; /* key on */
    return 0;
}
