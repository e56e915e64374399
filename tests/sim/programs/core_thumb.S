@ Thumb state: a counted loop of known length, an undefined instruction whose handler
@ returns to the next one, a data abort, and a peripheral read, each at a label.
#include "common.inc"
    VECTORS reset, undef_handler, spin, spin, dabt_handler, spin, spin

    .text
reset:
    STACKS
    ldr r0, =thumb_code + 1
    bx r0

    .syntax unified
    .thumb
    .thumb_func
    .global thumb_code, t_loop_start, t_loop_end, t_undef, t_dabt, t_mmio, done
thumb_code:
t_loop_start:
    movs r0, #100
1:  subs r0, #1
    bne 1b
t_loop_end:
    movs r5, #0
t_undef:
    .short 0xDE01               @ undefined in Thumb state
    movs r5, #1                 @ the handler returns here
    ldr r4, =0x30000000
    movs r6, #0
t_dabt:
    ldr r1, [r4, #4]            @ unmapped: one data abort
    movs r6, #1                 @ the handler returns here
    ldr r3, =(TDEV + TDEV_DATA)
    movs r7, #0
t_mmio:
    ldr r2, [r3]
    adds r7, #1
done:
    b done
    .pool

    .arm
undef_handler:
    ldr r12, =records
    str lr, [r12, #0]
    movs pc, lr
dabt_handler:
    ldr r12, =records
    str lr, [r12, #4]
    ldr r11, [r12, #8]
    add r11, r11, #1
    str r11, [r12, #8]
    subs pc, lr, #6             @ Thumb: the instruction + 2
spin:
    b spin

    .bss
    .global records
records: .space 12              @ undefined LR, data abort LR, data abort count
