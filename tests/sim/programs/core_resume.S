@ A counting loop entered through a call, shaped as a delay loop: the loop head is the
@ middle of the block that starts at `delay`, and it leaves through a conditional bx.
@ Interrupts are enabled; the handler counts, acknowledges and clobbers what it saves.
@ `done` is reached with r3 = 1000 iterations counted and r0 = 1000.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x1F           @ System, IRQ and FIQ enabled
    ldr r0, =1000
    bl delay
    .global done
done:
    b done

delay:
    ldr r2, =scale
    ldr r2, [r2]
    mul r0, r2, r0
    mov r3, #0
delay_head:
    cmp r0, r3
    bxeq lr
    nop
    add r3, r3, #1
    b delay_head

irq_handler:
    stmfd sp!, {r0-r3, lr}
    ldr r0, =irq_count
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    ldr r2, =TDEV
    str r1, [r2, #TDEV_ACK]
    mvn r0, #0
    mvn r3, #0
    ldmfd sp!, {r0-r3, lr}
    subs pc, lr, #4

spin:
    b spin
scale:
    .word 1

    .bss
    .global irq_count
irq_count:  .space 4
