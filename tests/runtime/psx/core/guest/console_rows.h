/* What the console-results guest program and its test share: where the program leaves what it read, which
   result word holds what, where its two ordering tables lie, and the quantisation bytes it loads. Plain C,
   for the guest compiler and the host test alike. */
#ifndef ZENTRIX_TEST_CONSOLE_ROWS_H
#define ZENTRIX_TEST_CONSOLE_ROWS_H

#define CR_RESULTS 0x801C0000u /* CR_COUNT result words */

/* GPUSTAT after a flat rectangle written by the CPU: at once, after a busy loop, and whether a wait for
   bits 26 and 28 ended. */
#define CR_STAT_AT_ONCE 0
#define CR_STAT_LATER 1
#define CR_STAT_WAIT_ENDED 2
/* GPUSTAT with texture-disable allowed and E1 bit 11 set, then after E1 = 0 with the change not allowed. */
#define CR_STAT_DISABLED 3
#define CR_STAT_E1_CLEARS 4
/* GPUSTAT AND 0x87FF after a textured quad with page attribute 0xFFFF (not allowed), and after E1 0xFFF and a
   quad with attribute 0 (allowed). */
#define CR_STAT_QUAD_PAGE_FFFF 5
#define CR_STAT_QUAD_PAGE_0 6
/* The OTC channel's CHCR read back after stores without the start bit. */
#define CR_OTC_CHCR_70770703 7
#define CR_OTC_CHCR_0 8
#define CR_OTC_CHCR_8E88F8FC 9
/* The OTC channel's CHCR right after a manual start, and whether a wait for bits 24 and 28 ended: plain,
   then with chopping bits. */
#define CR_OTC_RUN_CHCR 10
#define CR_OTC_RUN_WAIT_ENDED 11
#define CR_OTC_CHOP_CHCR 12
#define CR_OTC_CHOP_WAIT_ENDED 13
/* MDEC status after the quantisation tables (command 2) written by the CPU, whether the wait for bit 29
   ended; the same for the IDCT matrix (command 3) after it. */
#define CR_MDEC_QUANT_STATUS 14
#define CR_MDEC_QUANT_WAIT_ENDED 15
#define CR_MDEC_IDCT_STATUS 16
#define CR_MDEC_IDCT_WAIT_ENDED 17
/* VRAM (160, 23) to (163, 23) of a gouraud triangle, read back through GPUREAD. */
#define CR_GOURAUD_160 18
#define CR_GOURAUD_162 19
#define CR_COUNT 20

/* Ordering tables of 32768 entries, cleared by the plain start and by the start with chopping bits. */
#define CR_OT_ENTRIES 32768u
#define CR_OT_PLAIN 0x80100000u
#define CR_OT_CHOPPED 0x80140000u

/* The quantisation table bytes the program loads: byte i of the 128 is CR_QUANT_BYTE(i). */
#define CR_QUANT_BYTE(i) ((unsigned)(((i) * 37u + 5u) & 0xFFu))

#endif
