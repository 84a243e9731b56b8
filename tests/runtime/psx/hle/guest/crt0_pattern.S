# Start-up code in the pattern the native crt0 recognises: clear the .bss, take the stack top from a
# memory-size word, set gp, derive the heap base from _end (the shifts drop the segment bits) and the
# heap size from the memory-size and stack-size words, store both, and call InitHeap through its thunk.
# The host performs all of this natively and never runs these instructions; main is called afterwards.
# One result differs: the host takes the heap size from the stack top (the memory-size word plus the
# stack bias, -16 here), so its heap is 16 bytes smaller than these instructions make it; hle_guest_test
# pins the host's value.

    .set noreorder
    .section .text.start, "ax", @progbits
    .globl _start
    .ent _start
_start:
    lui     $t0, %hi(__bss_start)
    addiu   $t0, $t0, %lo(__bss_start)
    lui     $t1, %hi(__bss_end)
    addiu   $t1, $t1, %lo(__bss_end)
1:  sw      $zero, 0($t0)
    addiu   $t0, $t0, 4
    sltu    $t8, $t0, $t1
    bne     $t8, $zero, 1b
    nop
    lui     $t2, %hi(__ram_size)
    lw      $t2, %lo(__ram_size)($t2)
    nop
    addiu   $t2, $t2, -16
    lui     $t3, 0x8000
    or      $sp, $t2, $t3
    or      $fp, $sp, $zero
    lui     $gp, %hi(_gp)
    addiu   $gp, $gp, %lo(_gp)
    lui     $t4, %hi(_end)
    addiu   $t4, $t4, %lo(_end)
    sll     $t4, $t4, 3
    srl     $t4, $t4, 3
    lui     $t5, %hi(__ram_size)
    lw      $t5, %lo(__ram_size)($t5)
    lui     $t6, %hi(__stack_size)
    lw      $t6, %lo(__stack_size)($t6)
    nop
    subu    $t5, $t5, $t6
    subu    $a1, $t5, $t4
    lui     $t7, %hi(__heap_size)
    sw      $a1, %lo(__heap_size)($t7)
    lui     $t7, %hi(__heap_base)
    sw      $t4, %lo(__heap_base)($t7)
    lui     $t7, 0x8000
    or      $a0, $t4, $t7
    jal     bios_init_heap
    addiu   $a0, $a0, 4
    jal     main
    nop
2:  break   0
    b       2b
    nop
    .end _start

    .data
    .globl __heap_size, __heap_base
__ram_size:   .word 0x00200000
__stack_size: .word 0x00008000
__heap_size:  .word 0
__heap_base:  .word 0
