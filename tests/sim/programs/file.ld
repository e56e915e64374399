/* Program files: the header and the code in one position-independent piece, from offset 0. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.header)) *(.text*) *(.rodata*) }
  /DISCARD/ : { *(.data*) *(.bss*) }
}
