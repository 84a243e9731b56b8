/* Interrupts and events as a program uses them: an interrupt element with a verifier and a handler, taken
   from the CD-ROM drive's answers; a critical section that holds them; a DMA completion callback; a custom
   exception exit that leaves through ReturnFromException; events delivered by the program itself. */
#include "bios.h"

#define REG(a) (*(volatile unsigned*)(a))
#define REG8(a) (*(volatile unsigned char*)(a))
#define I_STAT REG(0x1F801070)
#define I_MASK REG(0x1F801074)
#define CD_INDEX REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG3 REG8(0x1F801803)
#define DMA6_MADR REG(0x1F8010E0)
#define DMA6_BCR REG(0x1F8010E4)
#define DMA6_CHCR REG(0x1F8010E8)
#define DPCR REG(0x1F8010F0)
#define DICR REG(0x1F8010F4)
#define IRQ_CD 4u

static unsigned element[4];
static volatile unsigned cd_interrupts, verified, answer_seen, dma_callbacks, events_run, custom_exits;
static unsigned exit_buffer[12];
static unsigned exit_stack[256];
static unsigned ot[16];

static void ask_the_drive(void) {
    CD_INDEX = 0;
    CD_REG1 = 0x01; /* Getstat */
}

static int verifier(void) {
    verified++;
    return (I_STAT & I_MASK & IRQ_CD) != 0 ? 0x55 : 0;
}

static void handler(unsigned answer) {
    answer_seen = answer;
    CD_INDEX = 1;
    CD_REG3 = 0x07; /* acknowledge the drive */
    CD_INDEX = 0;
    I_STAT = ~IRQ_CD;
    cd_interrupts++;
}

static void dma_done(void) { dma_callbacks++; }
static void on_event(void) { events_run++; }

static void custom_exit(void) {
    custom_exits++;
    bios_return_from_exception();
}

/* Waits as a program waits for its vertical sync: a BIOS call in the loop, so that guest execution reaches
   the host between passes and the drive's deadline, armed by a store in the middle of a run, is seen. */
static void spin_until(volatile unsigned* counter, unsigned value) {
    for (unsigned spins = 0; *counter < value && spins < 200000; spins++)
        bios_test_event(0);
}

int main(void) {
    element[1] = (unsigned)handler;
    element[2] = (unsigned)verifier;
    RESULTS[0] = bios_enq_int_rp(0, element) == (unsigned)element;
    I_MASK = IRQ_CD;
    ask_the_drive();
    spin_until(&cd_interrupts, 1);
    RESULTS[1] = cd_interrupts;
    RESULTS[2] = verified != 0;
    RESULTS[3] = answer_seen;

    /* Inside a critical section the drive's answer waits. */
    RESULTS[4] = enter_critical();
    ask_the_drive();
    for (volatile unsigned i = 0; i < 100000; i++) {
    }
    RESULTS[5] = cd_interrupts;
    leave_critical();
    spin_until(&cd_interrupts, 2);
    RESULTS[6] = cd_interrupts;

    /* The host binds the callback of DMA channel 6 at the address the program leaves it. */
    RESULTS[20] = (unsigned)dma_done;
    __asm__ volatile("break 0x100");
    DICR = (1u << 23) | (1u << 22);
    DPCR |= 0x08000000u; /* the OTC channel runs only while enabled */
    DMA6_MADR = (unsigned)&ot[15];
    DMA6_BCR = 16;
    DMA6_CHCR = 0x11000002;
    spin_until(&dma_callbacks, 1);
    RESULTS[7] = dma_callbacks;
    RESULTS[8] = ot[0];

    /* Events the program delivers itself. */
    unsigned callback = bios_open_event(0xF0000011, 0x0004, 0x1000, on_event);
    unsigned marked = bios_open_event(0xF4000001, 0x0004, 0x2000, 0);
    bios_enable_event(callback);
    bios_enable_event(marked);
    bios_deliver_event(0xF0000011, 0x0004);
    bios_deliver_event(0xF4000001, 0x0004);
    RESULTS[9] = events_run;
    RESULTS[10] = bios_test_event(marked);
    RESULTS[11] = bios_test_event(marked);
    RESULTS[12] = bios_close_event(callback);
    RESULTS[13] = callback;

    /* A custom exception exit: the jump buffer of a setjmp, its ra and sp redirected. */
    bios_setjmp(exit_buffer);
    exit_buffer[0] = (unsigned)custom_exit;
    exit_buffer[1] = (unsigned)&exit_stack[248];
    bios_set_custom_exit(exit_buffer);
    ask_the_drive();
    spin_until(&custom_exits, 1);
    RESULTS[14] = custom_exits;
    RESULTS[15] = cd_interrupts;
    RESULTS[16] = 0x600DF00D;
    return 0;
}
