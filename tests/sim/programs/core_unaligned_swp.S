@ SWP at an address that is not a multiple of 4: it reads the aligned word rotated, as LDR
@ does, and writes the register to the aligned word; SWPB at any address is a plain byte swap.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r4, =tab
    ldr r0, =0x44332211
    ldr r1, =0x88776655
    stmia r4, {r0, r1}
    add r5, r4, #1
    ldr r2, =0xCAFEF00D
    .global s_swp, s_swpb, done
s_swp:
    swp r3, r2, [r5]
    add r5, r4, #6
    mov r2, #0x5A
s_swpb:
    swpb r6, r2, [r5]
    ldr r7, [r4]
    ldr r8, [r4, #4]
    DONE_SPIN

    .data
    .align 2
tab:
    .space 8
