/* A game's main loop in miniature: count one field, then wait for VSync through the library routine the
   title runtime binds the stock VSync service at. */
#define VSYNC ((int (*)(int))0x80001000u)
#define FIELDS (*(volatile unsigned*)0x80001100u)

int main(void) {
    FIELDS = 0;
    for (;;) {
        ++FIELDS;
        VSYNC(0);
    }
    return 0;
}
