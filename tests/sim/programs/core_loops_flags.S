@ Counted loops whose passes leave flags set after the exit test (in the second block) or
@ compare registers stepped earlier in the same pass, run one after another with IRQ enabled,
@ each leaving its registers and flags in `results`; the test raises interrupts while they run,
@ and the handler records each interrupted address and its flags.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
again:
    @ compare first, exit beq, the count's subs in the second block
    ldr r10, =20000
    mov r11, #0
1:  cmp r10, r11
    beq 2f
    subs r10, r10, #1
    b 1b
2:  SAVE 0
    str r10, [r12]

    @ adds in the second block, through zero: its carry and sign change along the way
    ldr r4, =0xFFFFF000
    mov r5, #0x3000
3:  cmp r4, r5
    beq 4f
    adds r4, r4, #4
    b 3b
4:  SAVE 1
    str r4, [r12]

    @ both operands stepped before the compare in the same block
    mov r6, #0
    ldr r7, =3000
5:  add r6, r6, #2
    sub r7, r7, #1
    cmp r6, r7
    beq 6f
    b 5b
6:  SAVE 2
    str r6, [r12]

    @ an unsigned exit, the flags the pass leaves from adds in the second block
    mov r8, #0
7:  cmp r8, #4096
    bhs 8f
    adds r8, r8, #1
    b 7b
8:  SAVE 3
    str r8, [r12]

    ldr r2, =rounds
    ldr r1, [r2]
    add r1, r1, #1
    str r1, [r2]
    cmp r1, #3
    blo again
    @ a step that never meets its target: left when time runs out
    mov r1, #1
    mov r2, #0
10: add r2, r2, #2
    cmp r2, r1
    bne 10b

#include "loops_irq.inc"
