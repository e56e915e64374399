/* Program files for `zorsim run`: the 16-byte file header, then the image for RAM at
   0x00200000 (vectors first, the entry 0x20 bytes in). The program copies itself there. */
ENTRY(_start)
MEMORY
{
  header (r)  : ORIGIN = 0x001FFFF0, LENGTH = 16
  ram   (rwx) : ORIGIN = 0x00200000, LENGTH = 64K
}
SECTIONS
{
  .header : { KEEP(*(.header)) } > header
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) *(.data*) } > ram
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > ram
  __image_end = ADDR(.bss);
  __stack_top = ORIGIN(ram) + LENGTH(ram);
}
