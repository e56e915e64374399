@ Interrupt lines held raised while the CPU masks them, in code that has run before (its blocks
@ known). Each case runs twice: first with nothing raised, then (r8 = 1) with nIRQ raised and
@ masked. The blocks that run meanwhile keep their time (a multiply's too), and the entry comes
@ right after the instruction that unmasks the line: an MSR inside a block (case 0), an
@ exception return (1), or, with nIRQ still masked, a FIQ raised inside a block (2, which also
@ runs a third time with nothing raised); a stop requested meanwhile ends the run at the next
@ block boundary (3). The handlers record r5 (the work done before the entry) and LR in
@ `records` (8 bytes a case, the case number in r4); cases 0 and 1 leave the sum of their
@ products in `sums`.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, fiq_handler

@ Ten products of `word` and r11 (four significant bytes: MUL takes 1 + 4 cycles), summed in
@ r9: mov 1, then 10 x (ldr 3, mul 5, add 1, subs 1) and 9 x bne taken (3) + 1 not taken (1),
@ 129 cycles.
    .macro TEN_PASSES
    mov r0, #10
1:  ldr r6, [r7]
    mul r6, r6, r11
    add r9, r9, r6
    subs r0, r0, #1
    bne 1b
    .endm

    .macro TWICE sub
    mov r8, #0
    bl \sub
    mov r8, #1
    bl \sub
    .endm

    .text
reset:
    STACKS                      @ System, IRQ and FIQ masked
    ldr r1, =TDEV
    ldr r7, =word
    mov r0, #3
    str r0, [r7]
    ldr r11, =0x12345678
    mov r3, #1                  @ raises nIRQ
    mov r4, #0
    TWICE m0
    mov r4, #1
    TWICE m1
    mov r4, #2
    TWICE m2
    mov r8, #2                  @ and a third time, with nothing raised
    bl m2
    .global m2_done
m2_done:
    mov r4, #3
    TWICE m3
    b done

m0:
    mov r5, #0
    mov r9, #0
    cmp r8, #1
    .global m0_raise
m0_raise:
    streq r3, [r1, #TDEV_RAISE] @ 2 cycles
    TEN_PASSES
    add r5, r5, #1
    msr cpsr_c, #0x5F           @ 1 cycle: System, IRQ enabled
    .global m0_unmasked
m0_unmasked:
    add r5, r5, #1
    add r5, r5, #1
    msr cpsr_c, #0xDF
    ldr r0, =sums
    str r9, [r0]
    bx lr

m1:
    mov r10, lr
    mov r5, #0
    mov r9, #0
    msr cpsr_c, #0xD3           @ Supervisor, both masked
    mov r0, #0x5F
    msr spsr_cxsf, r0           @ the return goes to System with IRQ enabled
    ldr lr, =m1_back
    cmp r8, #1
    .global m1_raise
m1_raise:
    streq r3, [r1, #TDEV_RAISE]
    TEN_PASSES
    add r5, r5, #1
    movs pc, lr                 @ 3 cycles
    .global m1_back
m1_back:
    add r5, r5, #1
    add r5, r5, #1
    msr cpsr_c, #0xDF
    ldr r0, =sums
    str r9, [r0, #4]
    bx r10

m2:
    mov r5, #0
    msr cpsr_c, #0x9F           @ System, IRQ masked, FIQ enabled
    cmp r8, #1
    streq r3, [r1, #TDEV_RAISE] @ the second pass holds nIRQ raised (masked)
    .global m2_call, m2_long, m2_tail
m2_call:
    b m2_long                   @ 3 cycles
m2_long:                        @ the test raises nFIQ inside this block
    .rept 64
    add r5, r5, #1
    .endr
    b m2_tail                   @ 3 cycles, the block's last instruction
m2_tail:
    streq r3, [r1, #TDEV_ACK]
    msr cpsr_c, #0xDF
    bx lr

m3:
    mov r5, #0
    cmp r8, #1
    streq r3, [r1, #TDEV_RAISE]
    b 1f
1:  streq r3, [r1, #TDEV_STOP]
    add r5, r5, #1
    add r5, r5, #1
    b m3_after
    .global m3_after
m3_after:
    add r5, r5, #1
    streq r3, [r1, #TDEV_ACK]
    bx lr

    RECORDING_HANDLERS

    DONE_SPIN

    .bss
    .global records, sums
records: .space 8 * 3
sums:    .space 8
word:    .space 8
