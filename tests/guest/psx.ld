/* Test guest programs: one loadable segment at the start of user RAM (0x80010000, after the area the
   kernel keeps), code first with the start-up routine at its head, then read-only data, data and BSS.
   The packer writes BSS out as zeros since the loader clears nothing. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x80010000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  } :text
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  _gp = . + 0x7FF0;
  .sdata : { *(.sdata .sdata.*) }
  .sbss : { *(.sbss .sbss.* .scommon) }
  .bss : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  _end = .;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.note .note.*) *(.comment) *(.pdr) *(.gnu.attributes)
    *(.eh_frame .eh_frame_hdr) *(.mdebug.*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash)
    *(.gnu.hash)
  }
}
