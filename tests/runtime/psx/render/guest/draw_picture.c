/* Draws a picture through the GPU's command port as a game does: the drawing area over the display, a
   blue fill of the whole 320x240 display, then a flat red triangle in its top-left part. */
#define GP0 (*(volatile unsigned*)0x1F801810)

int main(void) {
    GP0 = 0xE1000400u;                     /* draw mode: drawing into the displayed area allowed */
    GP0 = 0xE3000000u;                     /* drawing area from (0, 0) */
    GP0 = 0xE4000000u | (239u << 10) | 319u; /* to (319, 239) */
    GP0 = 0xE5000000u;                     /* no drawing offset */
    GP0 = 0x02FF0000u;                     /* fill, blue */
    GP0 = 0x00000000u;                     /* at (0, 0) */
    GP0 = (240u << 16) | 320u;             /* 320 x 240 */
    GP0 = 0x200000FFu;                     /* flat triangle, red */
    GP0 = (10u << 16) | 10u;
    GP0 = (10u << 16) | 300u;
    GP0 = (200u << 16) | 10u;
    return 0;
}
