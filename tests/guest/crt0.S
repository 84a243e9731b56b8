# Start-up of the test guest programs. The loader has set pc, gp and sp from the PS-X EXE header;
# gp is set again so a program also starts correctly when entered by a bare jump. main's return value
# stays in v0, and the program then stops at a `break`, which hands control back to the host; a
# host that resumes it lands on the same `break` again.

    .set noreorder
    .section .text.start, "ax", @progbits
    .globl _start
    .ent _start
_start:
    la      $gp, _gp
    jal     main
    nop
1:  break   0
    b       1b
    nop
    .end _start
