/* The brick image: a 16-byte header at 0x001FFFF0, then everything from 0x00200000 upward:
   vectors, start-up, code, read-only data, initialised data. Zero-initialised data follow in
   RAM but are not part of the file. */
ENTRY(ZOR_Entry_Point)

MEMORY
{
  header (r)  : ORIGIN = 0x001FFFF0, LENGTH = 16
  ram    (rwx): ORIGIN = 0x00200000, LENGTH = 64K
}

Top_Stack = 0x00210000;
SYS_Stack_Top = 0x0020FB80;

SECTIONS
{
  .header : { KEEP(*(.zor_header)) } > header

  .text :
  {
    KEEP(*(.vectors))
    /* The link drops what nothing uses; these stay all the same: the tone starter that the
       virtual brick's tools call by name, and the string routines of the module's interface. */
    KEEP(*(.text.soundPlayTone .text.strchr .text.strrchr))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > ram

  /* Nothing runs static constructors: there must be none. */
  .init_array : { *(.init_array*) *(.ctors*) } > ram
  .fini_array : { *(.fini_array*) *(.dtors*) } > ram

  .data :
  {
    __data_start__ = .;
    *(.data .data.*)
    . = ALIGN(4);
  } > ram
  __data_end__ = .;

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start__ = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > ram

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.note.*) *(.comment) }

  ASSERT(ZOR_Entry_Point == 0x00200020, "ZOR_Entry_Point must lie at file offset 48")
  ASSERT(ZOR_Entry_Point - ZOR_Binary_Header == 0x30, "entry offset in the header is 0x30")
  ASSERT(Reset_Addr == 0x00200058 && JumpToResetVector == 0x00200054,
         "the reset vector loads Reset_Addr, the word right behind JumpToResetVector, at offset 0x58")
  ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0, "static constructors are not run")
  ASSERT(__bss_end__ <= SYS_Stack_Top, "zero-initialised data overlap the stacks")
}
