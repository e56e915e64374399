/* Test programs: code in flash from 0x00100000 (the vector table there is seen at 0 after
   power-on), data and stacks in RAM. */
ENTRY(_start)
MEMORY
{
  flash (rx)  : ORIGIN = 0x00100000, LENGTH = 256K
  ram   (rwx) : ORIGIN = 0x00200000, LENGTH = 64K
}
SECTIONS
{
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > flash
  .data : { *(.data*) } > ram AT > flash
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > ram
  __stack_top = ORIGIN(ram) + LENGTH(ram);
}
