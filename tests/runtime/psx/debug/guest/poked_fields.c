/* A program that watches guest pokes arrive: before each field it fills three words with a pattern, the
   host's field (the pad service) runs when it calls the routine whose address the test leaves at
   NEXT_FIELD, and it keeps what the three words hold afterwards. */
#define RESULTS ((volatile unsigned*)0x80180000)
#define POKED ((volatile unsigned*)0x80170100)
#define NEXT_FIELD (*(void (*volatile*)(void))0x80170080)
#define FIELDS 3
#define WORDS 3

int main(void) {
    for (unsigned field = 0; field < FIELDS; field++) {
        for (unsigned i = 0; i < WORDS; i++) POKED[i] = 0xAAAAAAAA;
        NEXT_FIELD();
        for (unsigned i = 0; i < WORDS; i++) RESULTS[WORDS * field + i] = POKED[i];
    }
    RESULTS[WORDS * FIELDS] = 0x600DF00D;
    return 0;
}
