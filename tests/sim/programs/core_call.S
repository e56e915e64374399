@ Functions for Machine::call, an idle loop to call them from, and an IRQ handler that counts.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    ldr r0, =mask
    ldr r0, [r0]
    cmp r0, #0
    msreq cpsr_c, #0x5F         @ System, IRQ enabled unless `mask` is set
    mov r4, #0x44
    mov r5, #0x55
    .global idle
idle:
    add r6, r6, #1
    b idle

    .global add3
add3:
    add r0, r0, r1
    add r0, r0, r2
    bx lr

    .global sum_to              @ 1 + 2 + ... + r0, through add3 and the stack
sum_to:
    stmfd sp!, {r4, lr}
    mov r4, r0
    mov r0, #0
1:  mov r1, r4
    mov r2, #0
    bl add3
    subs r4, r4, #1
    bne 1b
    ldmfd sp!, {r4, pc}

irq_handler:
    COUNTING_IRQ_HANDLER
spin:
    b spin

    .bss
    .global mask, irq_count
mask:       .space 4
irq_count:  .space 4
