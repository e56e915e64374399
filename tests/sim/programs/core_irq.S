@ IRQ entry and return. Scenario 0: a busy loop in System mode with IRQ enabled, interrupted
@ by the test. Scenario 1: nIRQ is already asserted while IRQ is masked; the MSR that unmasks
@ it must be followed by the IRQ at once.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq unmask_test

    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    mov r0, #0
    mov r1, #0x11
    mov r2, #0x22
    mov r3, #0x33
    mov r4, #0x44
    mov r5, #0x55
    mov r6, #0x66
    mov r7, #0x77
    mov r8, #0x88
    mov r9, #0x99
    mov r10, #0xAA
    mov r11, #0xBB
    mov r12, #0xCC
    mov lr, #0xEE
    .global busy_loop
busy_loop:
    add r0, r0, #1
    b busy_loop

    .global irq_handler
irq_handler:
    stmfd sp!, {r0-r3, r12, lr}
    ldr r0, =irq_count
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    ldr r2, =TDEV
    str r1, [r2, #TDEV_ACK]
    ldr r0, =irq_record
    mrs r3, spsr
    str r3, [r0, #0]
    str lr, [r0, #4]
    str r7, [r0, #8]
    str sp, [r0, #12]
    mov r1, #0
    mov r2, #0
    mov r3, #0
    mov r12, #0
    ldmfd sp!, {r0-r3, r12, lr}
    subs pc, lr, #4

unmask_test:
    mov r7, #1
    msr cpsr_c, #0x5F           @ unmask IRQ: the pending request is taken here
    .global after_unmask
after_unmask:
    mov r7, #2
    .global unmask_done
unmask_done:
    b unmask_done

spin:
    b spin

    .bss
    .global scenario, irq_count, irq_record
scenario:   .space 4
irq_count:  .space 4
irq_record: .space 16           @ spsr, lr, r7, sp as seen by the handler
