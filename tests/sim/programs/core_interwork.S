@ ARM and Thumb code calling each other through bx, as interworking code does on this core: an
@ ARM idle loop that calls a Thumb function on every pass, Thumb functions for Machine::call,
@ one of them calling back into ARM code; an IRQ handler that counts.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled: a foreground for calls
    .global idle
idle:
    ldr r0, =t_tick             @ a Thumb function symbol: its value has bit 0 set
    mov lr, pc
    bx r0
    add r6, r6, #1
    b idle

    .global add3                @ ARM: r0 + r1 + r2
add3:
    add r0, r0, r1
    add r0, r0, r2
    bx lr

irq_handler:
    COUNTING_IRQ_HANDLER

spin:
    b spin
    .ltorg

    .syntax unified
    .thumb
    .global t_tick, t_tick_store, t_add3, t_sum_to

    .thumb_func                 @ ticks = ticks + 1, also written to the test device
t_tick:
    ldr r1, =ticks
    ldr r0, [r1]
    adds r0, #1
t_tick_store:
    str r0, [r1]
    ldr r2, =(TDEV + TDEV_DATA)
    str r0, [r2]
    bx lr

    .thumb_func                 @ Thumb: r0 + r1 + r2
t_add3:
    adds r0, r0, r1
    adds r0, r0, r2
    bx lr

    .thumb_func                 @ 1 + 2 + ... + r0, each step through the ARM add3
t_sum_to:
    push {r4, lr}
    movs r4, r0
    movs r0, #0
1:  ldr r3, =(TDEV + TDEV_DATA)
    str r4, [r3]                @ a peripheral access in the block before the call
    movs r1, r4
    movs r2, #0
    bl to_add3                  @ LR = the next instruction, bit 0 set: add3's bx returns here
    subs r4, #1
    bne 1b
    pop {r4}
    pop {r3}
    bx r3

to_add3:
    ldr r3, =add3
    bx r3
    .pool

    .bss
    .global ticks, irq_count
    .align 2
ticks:  .space 4
irq_count: .space 4
