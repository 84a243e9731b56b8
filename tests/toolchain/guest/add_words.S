# unsigned add_words(const unsigned* words, unsigned count): the sum of count words.
    .set noreorder
    .text
    .globl add_words
    .ent add_words
add_words:
    beqz    $a1, 2f
    move    $v0, $zero
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    addu    $v0, $v0, $t0
    bnez    $a1, 1b
    addiu   $a0, $a0, 4
2:  jr      $ra
    nop
    .end add_words
