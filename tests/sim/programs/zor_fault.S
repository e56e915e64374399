@ A program file that loads from unmapped memory in `faulting_load`, then spins.
#include "zor_common.inc"
    ZOR_PROGRAM
    .text
    .global main
main:
    bl faulting_load
    b .

    .global faulting_load
    .type faulting_load, %function
faulting_load:
    ldr r2, =0x00500000
    ldr r3, [r2]
    bx lr
