/* What the drawing guest program and its test share: where the ordering table and its packets lie in RAM
   and the draw environment the program sets through the GP0 port before it starts the list. Plain C, for
   the guest compiler and the host test alike. */
#ifndef ZENTRIX_TEST_DRAW_LIST_H
#define ZENTRIX_TEST_DRAW_LIST_H

#define DL_OT 0x80180000u      /* ordering table: DL_SLOTS words, walked from the first */
#define DL_SLOTS 8u
#define DL_POOL 0x80181000u    /* the packets */

/* E1: texture page 10 (column 640, row 0), semi-transparency mode 1 (add), 4-bit texels, sprite textures
   flipped horizontally, drawing into the displayed area allowed. E2: no texture window. E3/E4: drawing area
   (0, 0)-(319, 239). E5: offset (16, 8). E6: no mask bits. */
#define DL_ENV_E1 (0xE1000000u | 10u | 1u << 5 | 0x400u | 0x1000u)
#define DL_ENV_E2 0xE2000000u
#define DL_ENV_E3 0xE3000000u
#define DL_ENV_E4 (0xE4000000u | 319u | 239u << 10)
#define DL_ENV_E5 (0xE5000000u | 16u | 8u << 11)
#define DL_ENV_E6 0xE6000000u
#define DL_ENV_WORDS {DL_ENV_E1, DL_ENV_E2, DL_ENV_E3, DL_ENV_E4, DL_ENV_E5, DL_ENV_E6}

#endif
