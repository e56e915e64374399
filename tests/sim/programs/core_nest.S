@ Nested interrupts for the profiler: a busy foreground in System mode; the IRQ handler counts
@ its depth and, at depth 1, runs a loop in System mode with IRQ enabled (as a deferred routine
@ does), where a second interrupt nests in it.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    .global main_loop
main_loop:
    add r0, r0, #1
    b main_loop

    .global irq_handler
irq_handler:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, lr}
    mrs r3, spsr
    stmfd sp!, {r3}
    ldr r2, =TDEV
    str r2, [r2, #TDEV_ACK]     @ the test device lowers nIRQ
    ldr r0, =depth
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    cmp r1, #1
    bne leave
    msr cpsr_c, #0x1F           @ System mode, IRQ enabled: a second interrupt may come
    mov r1, #100
1:  subs r1, r1, #1
    bne 1b
    msr cpsr_c, #0x92           @ back to IRQ mode, IRQ masked
leave:
    ldr r0, =depth
    ldr r1, [r0]
    sub r1, r1, #1
    str r1, [r0]
    ldmfd sp!, {r3}
    msr spsr_cxsf, r3
    ldmfd sp!, {r0-r3, pc}^

spin:
    b spin

    .bss
    .global depth
depth:      .space 4
