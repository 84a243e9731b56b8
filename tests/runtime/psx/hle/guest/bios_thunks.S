# BIOS calls as the console's own libraries make them: the vector address in t2, a jump through it, and
# the function number set in t1 in the delay slot. ra stays the caller's, so the call returns to it.

    .set noreorder
    .text

    .macro BIOS name, vector, number
    .globl \name
    .type \name, @function
\name:
    addiu   $t2, $zero, \vector
    jr      $t2
    addiu   $t1, $zero, \number
    .endm

    BIOS bios_atoi,        0xA0, 0x10
    BIOS bios_strcpy,      0xA0, 0x19
    BIOS bios_strlen,      0xA0, 0x1B
    BIOS bios_memset,      0xA0, 0x2B
    BIOS bios_rand,        0xA0, 0x2F
    BIOS bios_srand,       0xA0, 0x30
    BIOS bios_malloc,      0xA0, 0x33
    BIOS bios_free,        0xA0, 0x34
    BIOS bios_calloc,      0xA0, 0x37
    BIOS bios_init_heap,   0xA0, 0x39
    BIOS bios_printf,      0xA0, 0x3F
    BIOS bios_load_exec,   0xA0, 0x51
    BIOS bios_open_thread, 0xB0, 0x0E
    BIOS bios_init_pad,    0xB0, 0x12
    BIOS bios_start_pad,   0xB0, 0x13
    BIOS bios_stop_pad,    0xB0, 0x14
    BIOS bios_puts,        0xB0, 0x3F
    BIOS bios_unserved,    0xC0, 0x1D
    BIOS bios_setjmp,      0xA0, 0x13
    BIOS bios_deliver_event, 0xB0, 0x07
    BIOS bios_open_event,  0xB0, 0x08
    BIOS bios_close_event, 0xB0, 0x09
    BIOS bios_wait_event,  0xB0, 0x0A
    BIOS bios_test_event,  0xB0, 0x0B
    BIOS bios_enable_event, 0xB0, 0x0C
    BIOS bios_disable_event, 0xB0, 0x0D
    BIOS bios_return_from_exception, 0xB0, 0x17
    BIOS bios_set_custom_exit, 0xB0, 0x19
    BIOS bios_enq_int_rp,  0xC0, 0x02
    BIOS bios_deq_int_rp,  0xC0, 0x03
    BIOS bios_open,        0xB0, 0x32
    BIOS bios_lseek,       0xB0, 0x33
    BIOS bios_read,        0xB0, 0x34
    BIOS bios_write,       0xB0, 0x35
    BIOS bios_close,       0xB0, 0x36
    BIOS bios_firstfile,   0xB0, 0x42
    BIOS bios_nextfile,    0xB0, 0x43
    BIOS bios_erase,       0xB0, 0x45

# Critical sections: the system call with the selector in a0.
    .globl enter_critical
    .type enter_critical, @function
enter_critical:
    addiu   $a0, $zero, 1
    syscall
    jr      $ra
    nop

    .globl leave_critical
    .type leave_critical, @function
leave_critical:
    addiu   $a0, $zero, 2
    syscall
    jr      $ra
    nop

# strlen made with a jal straight at the vector, t1 set before it.
    .globl bios_direct_strlen
    .type bios_direct_strlen, @function
bios_direct_strlen:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    addiu   $t1, $zero, 0x11B       # only the low byte of t1 counts: A0:0x1B
    jal     0x800000A0
    nop
    lw      $ra, 4($sp)
    jr      $ra
    addiu   $sp, $sp, 8
