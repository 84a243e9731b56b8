/* A title's preview in miniature: it turns the display on, uploads a 16x16 4-bit logo texture (every texel
   the CLUT's white entry) at page (640, 0), then each field fills the display with the colour the host left
   at COLOUR, draws the logo as a sprite at (40, 40), counts the field and waits for VSync through the
   library routine the title runtime binds the stock VSync service at. */
#define GP0 (*(volatile unsigned*)0x1F801810)
#define GP1 (*(volatile unsigned*)0x1F801814)
#define VSYNC ((int (*)(int))0x80001000u)
#define FIELDS (*(volatile unsigned*)0x80001100u)
#define COLOUR (*(volatile unsigned*)0x80001104u)

static void upload(unsigned x, unsigned y, unsigned w, unsigned h, unsigned word) {
    unsigned i;
    GP0 = 0xA0000000u;
    GP0 = (y << 16) | x;
    GP0 = (h << 16) | w;
    for (i = 0; i < w * h / 2; ++i)
        GP0 = word;
}

int main(void) {
    GP1 = 0x00000000u;              /* reset */
    GP1 = 0x08000001u;              /* 320 x 240, NTSC */
    GP1 = 0x05000000u;              /* display from (0, 0) */
    GP1 = 0x03000000u;              /* display on */
    upload(0, 480, 16, 1, 0x7FFF0000u); /* CLUT: entry 0 transparent, entry 1 white, ... */
    upload(640, 0, 4, 16, 0x11111111u); /* the logo's texels, all entry 1 */
    FIELDS = 0;
    for (;;) {
        GP0 = 0xE100040Au;                       /* texture page (640, 0), 4-bit */
        GP0 = 0xE3000000u;                       /* drawing area from (0, 0) */
        GP0 = 0xE4000000u | (239u << 10) | 319u; /* to (319, 239) */
        GP0 = 0xE5000000u;                       /* no drawing offset */
        GP0 = 0x02000000u | COLOUR;              /* fill */
        GP0 = 0x00000000u;
        GP0 = (240u << 16) | 320u;
        GP0 = 0x65808080u;                       /* raw textured sprite */
        GP0 = (40u << 16) | 40u;
        GP0 = (480u << 6) << 16;                 /* CLUT (0, 480), texel (0, 0) */
        GP0 = (16u << 16) | 16u;
        ++FIELDS;
        VSYNC(0);
    }
    return 0;
}
