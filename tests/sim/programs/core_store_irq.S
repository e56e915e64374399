@ A store that raises an interrupt: the core takes it after that instruction, not where the
@ block ends. Each case raises nIRQ (or nFIQ) through the test device with a store followed by
@ six additions in the same block. The handlers record r5 (the additions done before the
@ entry) and LR in `records` (8 bytes a case, the case number in r4); after the return each
@ case leaves r5 and its base register in `results`.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, fiq_handler

    .macro SIX_ADDS
    .rept 6
    add r5, r5, #1
    .endr
    .endm

    .macro RESULT n, reg
    ldr r12, =results
    str r5, [r12, #(\n * 8)]
    str \reg, [r12, #(\n * 8 + 4)]
    .endm

    .text
reset:
    STACKS
    ldr r1, =TDEV
    mov r3, #1                  @ raises nIRQ
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked

    mov r4, #0                  @ str with an immediate offset
    mov r5, #0
    .global c0_store
c0_store:
    str r3, [r1, #TDEV_RAISE]
    SIX_ADDS
    RESULT 0, r1

    mov r4, #1                  @ post-indexed: the base is written back before the entry
    mov r5, #0
    add r2, r1, #TDEV_RAISE
    .global c1_store
c1_store:
    str r3, [r2], #4
    SIX_ADDS
    RESULT 1, r2

    mov r4, #2                  @ a byte store (on every lane: bit 0 set)
    mov r5, #0
    .global c2_store
c2_store:
    strb r3, [r1, #TDEV_RAISE]
    SIX_ADDS
    RESULT 2, r1

    mov r4, #3                  @ STM: raised by its first word, taken after its last
    mov r5, #0
    add r2, r1, #TDEV_RAISE
    .global c3_store
c3_store:
    stmia r2!, {r3, r4}         @ TDEV_RAISE, then TDEV_FIQACK
    SIX_ADDS
    RESULT 3, r2

    mov r4, #4                  @ IRQ masked: taken where it is unmasked
    mov r5, #0
    msr cpsr_c, #0xDF
    .global c4_store
c4_store:
    str r3, [r1, #TDEV_RAISE]
    SIX_ADDS
    msr cpsr_c, #0x5F
    .global c4_unmasked
c4_unmasked:
    RESULT 4, r1

    mov r4, #5                  @ FIQ, raised with IRQ masked
    mov r5, #0
    mov r6, #2
    msr cpsr_c, #0x9F
    .global c5_store
c5_store:
    str r6, [r1, #TDEV_RAISE]
    SIX_ADDS
    msr cpsr_c, #0x5F
    RESULT 5, r1

    mov r4, #6                  @ Thumb
    mov r5, #0
    add r2, r1, #TDEV_RAISE
    adr r0, thumb_case + 1
    bx r0
    .thumb
    .align 2
thumb_case:
    .global c6_store
c6_store:
    str r3, [r2, #0]
    .rept 6
    add r5, #1
    .endr
    .align 2
    bx pc                       @ to ARM at the next word
    nop
    .arm
    RESULT 6, r2
    b done

    RECORDING_HANDLERS

    DONE_SPIN

    .bss
    .global records, results
records: .space 8 * 7
results: .space 8 * 7
