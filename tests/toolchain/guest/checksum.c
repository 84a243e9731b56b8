// A small guest program: code, read-only data, initialised data and BSS, plus a call into an
// assembly routine, so the test sees every part of the guest toolchain at work.

extern unsigned add_words(const unsigned* words, unsigned count);

const unsigned kMarker[2] = {0x5A3E7C01u, 0xC0DE600Du};
unsigned table[4] = {1, 2, 3, 4};
unsigned counter;

int main(void) {
    counter += add_words(table, 4);
    return (int)(counter + kMarker[0]);
}
