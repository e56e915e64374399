/* Code for the system tests to place in the free RAM beside the running firmware (the
   fixture's scratch area), run from there by the test. Code first, then data. */
ENTRY(_start)
SECTIONS
{
  . = 0x00208000;
  .text : { *(.text*) *(.rodata*) *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  ASSERT(. <= 0x0020A000, "scratch code and data past the scratch RAM")
}
