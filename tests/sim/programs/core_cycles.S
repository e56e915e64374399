@ The ARM7TDMI's cycle estimates, one instruction (or two) between consecutive labels c0, c1,
@ ...: data processing, a register-specified shift, loads and stores, LDM and STM, SWP, the
@ multiplies by the size of their multiplier, a branch not taken and taken, and writes to PC;
@ then multiplies whose multiplier the same block sets (labels m0, m1, ...).
@ Code in flash with no wait states; the data in RAM.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r4, =scratch
    ldr r10, =c20
    ldr r0, =c21
    str r0, [r4, #4]
    mov r1, #3
    mov r2, #1
    mov r5, #0x10
    mov r6, #0x1000
    mov r7, #0x100000
    mov r8, #0x10000000
    mvn r9, #0x0F                         @ 0xFFFFFFF0
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21
    .global c\n
    .endr
    b c0
c0: add r0, r0, r1                        @ 1
c1: add r0, r0, r1, lsl r2                @ 2
c2: ldr r3, [r4]                          @ 3
c3: str r3, [r4]                          @ 2
c4: ldmia r4, {r0-r3}                     @ 4 + 2
c5: stmia r4, {r0-r3}                     @ 4 + 1
c6: swp r0, r0, [r4]                      @ 4
c7: mul r0, r1, r5                        @ multiplier's bits 31-8 all zero: 2
c8: mul r0, r1, r6                        @ bits 31-16: 3
c9: mul r0, r1, r7                        @ bits 31-24: 4
c10: mul r0, r1, r8                       @ 5
c11: mul r0, r1, r9                       @ bits 31-8 all one: 2
c12: mla r0, r1, r6, r0                   @ 3 + 1
c13: umull r0, r3, r1, r6                 @ 3 + 1
c14: smlal r0, r3, r1, r9                 @ signed, all ones: 4
c15: umull r0, r3, r1, r9                 @ unsigned: all ones count in full, 3 + 3
    movs r0, #0
c16: bne c17                              @ mov 1, not taken 1
c17: b c18                                @ 3
c18: ldr pc, =c19                         @ 5
c19: mov pc, r10                          @ 1 + 2
c20: ldmia r4, {r0, pc}                   @ 2 + 2 + 2
c21:
    .global m0, m1, m2, m3
    b m0
m0: mov r11, #0x10000000                  @ a multiplier set in the same block: 1 + 5
    mul r0, r1, r11
m1: ldr r11, =0x00FF00FF                  @ from a literal: 3 + 4
    mul r0, r1, r11
m2: mov r11, #0x10                        @ one byte: 1 + 2
    mul r0, r1, r11
m3:
    DONE_SPIN

    .data
    .align 2
scratch:
    .space 16
