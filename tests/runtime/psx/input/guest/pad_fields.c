/* A program that reads its pads as a game does, field by field: through the BIOS pad driver's two
   receive buffers, which the host fills once per field, and by talking to the pad over the serial port
   itself. The host's field runs when the program calls the routine whose address the test leaves at
   NEXT_FIELD. */
#include "bios.h"

#define REG8(a) (*(volatile unsigned char*)(a))
#define REG16(a) (*(volatile unsigned short*)(a))
#define JOY_DATA REG8(0x1F801040)
#define JOY_STAT REG16(0x1F801044)
#define JOY_MODE REG16(0x1F801048)
#define JOY_CTRL REG16(0x1F80104A)
#define JOY_BAUD REG16(0x1F80104E)

#define FIRST_BUFFER ((volatile unsigned char*)0x80170000)
#define SECOND_BUFFER ((volatile unsigned char*)0x80170040)
#define NEXT_FIELD (*(void (*volatile*)(void))0x80170080)
#define FIELDS 6

static unsigned word_of(volatile unsigned char* b) {
    return b[0] | (unsigned)b[1] << 8 | (unsigned)b[2] << 16 | (unsigned)b[3] << 24;
}

static unsigned exchange(unsigned char out) {
    JOY_DATA = out;
    for (unsigned spins = 0; (JOY_STAT & 2) == 0 && spins < 100000; spins++) {
    }
    return JOY_DATA;
}

/* The button read on port 1: address, command, then three bytes out; the four replies after the
   address are the id, 0x5A and the two button bytes. */
static unsigned serial_pad(void) {
    JOY_BAUD = 0x88;
    JOY_MODE = 0x0D;
    JOY_CTRL = 0x0003; /* transmit, select port 1 */
    exchange(0x01);
    unsigned id = exchange(0x42);
    unsigned ready = exchange(0);
    unsigned low = exchange(0);
    unsigned high = exchange(0);
    JOY_CTRL = 0;
    return id | ready << 8 | low << 16 | high << 24;
}

int main(void) {
    for (unsigned i = 0; i < 34; i++) {
        FIRST_BUFFER[i] = 0xAA;
        SECOND_BUFFER[i] = 0xAA;
    }
    bios_init_pad((void*)FIRST_BUFFER, 34, (void*)SECOND_BUFFER, 34);
    bios_start_pad();
    for (unsigned field = 0; field < FIELDS; field++) {
        NEXT_FIELD();
        RESULTS[3 * field] = word_of(FIRST_BUFFER);
        RESULTS[3 * field + 1] = word_of(SECOND_BUFFER);
        RESULTS[3 * field + 2] = serial_pad();
    }
    /* A stopped driver is given nothing: the buffers keep the last field's bytes. */
    bios_stop_pad();
    NEXT_FIELD();
    RESULTS[3 * FIELDS] = word_of(FIRST_BUFFER);
    RESULTS[3 * FIELDS + 1] = serial_pad();
    RESULTS[3 * FIELDS + 2] = 0x600DF00D;
    return 0;
}
