@ A program whose font table symbol lies near the top of the address space: 480 bytes from
@ its address run past 2^32, so it is not inside any loaded segment.
    .section .vectors, "ax"
    .global _start
_start:
    b .
    .rept 7
    b .
    .endr

    .global font_data
    .type font_data, %object
    .set font_data, 0xFFFFFE20
    .size font_data, 480
