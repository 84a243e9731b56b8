# Guest checks written in assembly: division edges, COP2 register moves and unaligned word pairs.
# a0 points at the result buffer.
    .set noreorder
    .set noat
    .text
    .globl asm_checks
    .ent asm_checks
asm_checks:
    li      $t0, 7
    li      $t1, 0
    div     $zero, $t0, $t1
    mflo    $t2
    sw      $t2, 0($a0)
    mfhi    $t2
    sw      $t2, 4($a0)
    li      $t0, -7
    div     $zero, $t0, $t1
    mflo    $t2
    sw      $t2, 8($a0)
    mfhi    $t2
    sw      $t2, 12($a0)
    li      $t0, 0x80000000
    li      $t1, -1
    div     $zero, $t0, $t1
    mflo    $t2
    sw      $t2, 16($a0)
    mfhi    $t2
    sw      $t2, 20($a0)
    li      $t0, 7
    li      $t1, 0
    divu    $zero, $t0, $t1
    mflo    $t2
    sw      $t2, 24($a0)
    mfhi    $t2
    sw      $t2, 28($a0)

    li      $t0, 0x7fff
    mtc2    $t0, $28
    nop
    mfc2    $t2, $28
    nop
    sw      $t2, 32($a0)
    mfc2    $t2, $9
    nop
    sw      $t2, 36($a0)
    li      $t0, 0x12345678
    ctc2    $t0, $4
    nop
    cfc2    $t2, $4
    nop
    sw      $t2, 40($a0)
    li      $t0, 0x8001
    mtc2    $t0, $1
    nop
    mfc2    $t2, $1
    nop
    sw      $t2, 44($a0)
    mtc2    $zero, $30
    nop
    mfc2    $t2, $31
    nop
    sw      $t2, 48($a0)

    li      $t3, 0x33221100
    sw      $t3, 256($a0)
    li      $t3, 0x77665544
    sw      $t3, 260($a0)
    lwl     $t2, 260($a0)
    lwr     $t2, 257($a0)
    nop                         # load delay: the next instruction would see the old value
    sw      $t2, 52($a0)
    li      $t4, 0xdeadbeef
    swl     $t4, 268($a0)
    swr     $t4, 265($a0)
    lw      $t2, 264($a0)
    nop
    sw      $t2, 56($a0)
    lw      $t2, 268($a0)
    nop
    sw      $t2, 60($a0)
    jr      $ra
    nop
    .end asm_checks
