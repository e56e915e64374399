@ Counted loops in Thumb code, run one after another with IRQ enabled, each leaving its
@ counter and the flags in `results` (through an ARM helper, as Thumb has no MRS); the test
@ raises interrupts while they run. The handler (ARM) disturbs none of the loops' registers.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    ldr r0, =thumb_loops + 1
    bx r0

    .thumb
    .thumb_func
thumb_loops:
again:
    ldr r0, =results
    mov r11, r0

    @ down counter, subs/bne: one block
    ldr r0, =40000
1:  sub r0, #1
    bne 1b
    mov r12, r0
    bl save

    @ up counter against a register, exit beq, closed by b: two blocks (the add sets flags)
    mov r3, #0
    ldr r0, =3001
2:  cmp r0, r3
    beq 3f
    add r3, #1
    b 2b
3:  mov r12, r3
    bl save

    @ two moving registers, both set the flags; the last one's are tested
    mov r1, #0
    ldr r0, =20000
4:  add r1, #4
    sub r0, #1
    bne 4b
    mov r12, r1
    bl save

    @ up counter against an immediate, unsigned continue condition, three-register add
    mov r4, #0
5:  add r4, r4, #1
    cmp r4, #200
    blo 5b
    mov r12, r4
    bl save

    @ signed compare from a negative start
    ldr r7, =-20000
    ldr r6, =1000
6:  add r7, #1
    cmp r7, r6
    blt 6b
    mov r12, r7
    bl save

    @ wrap-around through zero, step 4, compared with a register
    ldr r5, =0xFFFE0000
    ldr r6, =0x100
7:  add r5, #4
    cmp r5, r6
    bne 7b
    mov r12, r5
    bl save

    @ a logical operation in the body: run as it is
    mov r2, #0
    ldr r0, =5000
    mov r3, #1
8:  orr r2, r3
    sub r0, #1
    bne 8b
    mov r12, r2
    bl save

    @ the rounds, then a step that never meets its target (odd gap, even step)
    ldr r2, =rounds
    ldr r1, [r2]
    add r1, #1
    str r1, [r2]
    cmp r1, #3
    blo again
    mov r1, #1
    mov r2, #0
9:  add r2, #2
    cmp r2, r1
    bne 9b

    @ r12 and the flags to the next slot at r11
    .align 2
    .thumb_func
save:
    bx pc
    nop
    .arm
    mrs r10, cpsr
    str r12, [r11], #4
    str r10, [r11], #4
    bx lr
    .pool

#include "loops_irq.inc"
