@ Unaligned word loads and a store in RAM: on ARMv4 a load reads the aligned word rotated
@ right by 8 x (address & 3), a store writes the aligned word. The results are read back
@ after a branch.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r7, =0x00200800
    ldr r0, =0x44332211
    ldr r1, =0x88776655
    stmia r7, {r0, r1}
    .global u_ldr1, u_ldr2, u_ldr3, u_str, done
u_ldr1: ldr r0, [r7, #1]
u_ldr2: ldr r1, [r7, #2]
u_ldr3: ldr r2, [r7, #3]
    ldr r3, =0xCAFEF00D
u_str:  str r3, [r7, #5]
    b 1f
1:  ldr r5, [r7, #4]
    ldr r6, [r7]
done:
    b done
spin:
    b spin
