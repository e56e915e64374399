@ Counted loops of several shapes, run one after another with IRQ enabled, each leaving its
@ registers and flags in `results`; the test raises interrupts while they run. The handler
@ records each interrupted address and flags and disturbs none of the loops' registers.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    ldr r0, =rounds
    ldr r1, [r0]
again:
    @ down counter, subs/bne: one block
    ldr r0, =40000
1:  subs r0, r0, #1
    bne 1b
    SAVE 0
    str r0, [r12]

    @ up counter against a register, exit beq, closed by b: two blocks
    mov r3, #0
    ldr r0, =30001
    .global two_block
two_block:
2:  cmp r0, r3
    beq 3f
    mov r0, r0
    add r3, r3, #1
    b 2b
3:  SAVE 1
    str r3, [r12]

    @ up counter against an immediate, unsigned continue condition
    mov r4, #0
4:  add r4, r4, #3
    cmp r4, #0x9000
    blo 4b
    SAVE 2
    str r4, [r12]

    @ wrap-around through zero, step 4, compared with a register
    ldr r5, =0xFFFE0000
    ldr r6, =0x100
5:  add r5, r5, #4
    cmp r5, r6
    bne 5b
    SAVE 3
    str r5, [r12]

    @ signed compare from a negative start
    ldr r7, =-20000
6:  add r7, r7, #1
    cmp r7, #1000
    blt 6b
    SAVE 4
    str r7, [r12]

    @ logical operations and a bit test
    mov r8, #0
    mov r9, #0
7:  eor r9, r9, r8
    add r8, r8, #1
    orr r9, r9, #1
    tst r8, #0x8000
    beq 7b
    SAVE 5
    str r9, [r12]

    @ subs in the first block, exit beq, work in the second
    ldr r10, =25000
    mov r11, #0
8:  subs r10, r10, #1
    beq 9f
    add r11, r11, #2
    sub r11, r11, #1
    b 8b
9:  SAVE 6
    str r11, [r12]

    @ the moving operand second, unsigned exit
    mov r1, #100
    ldr r3, =5000
11: cmp r1, r3
    bhs 12f
    sub r3, r3, #1
    b 11b
12: SAVE 7
    str r3, [r12]

    @ a step that never meets its target (odd gap, even step): left when time runs out
    @ of the last round
    ldr r2, =rounds
    ldr r1, [r2]
    add r1, r1, #1
    str r1, [r2]
    cmp r1, #3
    blo again
    mov r1, #1
    mov r2, #0
10: add r2, r2, #2
    cmp r2, r1
    bne 10b

#include "loops_irq.inc"
