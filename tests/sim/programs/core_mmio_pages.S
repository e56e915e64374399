@ Word accesses to two test devices that share a 256-byte page: the first starts half-way
@ into a page of its own (0xFFFC0080, its tail in the next page), the second starts in that
@ next page (0xFFFC0180). Each register must reach its own device, and an address between or
@ outside them none.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .equ DEV1, 0xFFFC0080
    .equ DEV2, 0xFFFC0180

    .text
reset:
    STACKS
    ldr r1, =DEV1
    ldr r4, =DEV2
    ldr r0, =0x11111111
    str r0, [r1, #TDEV_DATA]
    ldr r0, =0x22222222
    str r0, [r4, #TDEV_DATA]
    ldr r2, [r1, #TDEV_DATA]
    ldr r5, [r4, #TDEV_DATA]
    .global p_below, p_tail, p_past
p_below: ldr r3, [r1, #-4]          @ 0xFFFC007C: no device
p_tail:  ldr r6, [r1, #0xFC]        @ 0xFFFC017C: the first device, an unnamed offset
p_past:  ldr r7, [r4, #0x100]       @ 0xFFFC0280: no device
    ldr r8, [r1, #TDEV_COUNT]
    ldr r9, [r4, #TDEV_COUNT]
    DONE_SPIN
