@ Thumb forms a program can observe: BL as one pair and as two halves run apart (the first
@ sets LR, the second branches from it), the hi-register operations reading PC (+ 4, not
@ aligned) and ADD rd, PC (aligned), SP adjustments, a PC-relative load at an address that is
@ not a multiple of 4, BX to ARM and back, and a SWI from Thumb state. Each result is stored
@ at `out` in order.
#include "common.inc"
    VECTORS reset, spin, swi_handler, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r7, =out
    ldr r0, =thumb_part + 1
    bx r0

    .syntax unified
    .thumb
    .thumb_func
thumb_part:
    .global t_bl_ret, t_half1, t_half_target, t_mov_pc, t_add_pc, t_adr, t_ldr_lit, t_swi
    bl sub1
t_bl_ret:
    str r0, [r7, #0]              @ LR seen in sub1: t_bl_ret + 1
    movs r1, #0
t_half1:
    .short 0xF000                 @ BL, first half alone: LR = t_half1 + 4
    mov r0, lr
    .short 0xF802                 @ second half: to LR + 4, LR = the next instruction + 1
    movs r1, #1                   @ skipped
t_half_target:
    mov r2, lr
    str r0, [r7, #4]
    str r1, [r7, #8]
    str r2, [r7, #12]
    .align 2
    nop                           @ t_mov_pc at an address that is 2 mod 4
t_mov_pc:
    mov r0, pc                    @ + 4, not aligned
    str r0, [r7, #16]
    movs r0, #0
t_add_pc:
    add r0, pc                    @ + 4
    str r0, [r7, #20]
    .align 2
    nop
t_adr:
    add r0, pc, #8                @ (t_adr + 4) & ~3, + 8
    str r0, [r7, #24]
t_ldr_lit:
    ldr r0, [pc, #4]              @ from ((t_ldr_lit + 4) & ~3) + 4
    b 1f
    .align 2
    .word 0x11111111, 0x22222222, 0x33333333
1:  str r0, [r7, #28]
    mov r3, sp
    add sp, #16
    sub sp, #4
    mov r0, sp
    mov sp, r3
    subs r0, r0, r3
    str r0, [r7, #32]             @ 12
    movs r0, #0x40
    mov r8, r0
    add r8, r8                    @ a hi register operation: 0x80
    mov r0, r8
    str r0, [r7, #36]
    ldr r0, =arm_part
    bx r0                         @ to ARM state (bit 0 clear)
    .thumb_func
back:
t_swi:
    swi 0x12
    str r0, [r7, #52]             @ the handler's r0 back
    .global done
done:
    b done
    .thumb_func
sub1:
    mov r0, lr
    bx lr
    .pool

    .arm
arm_part:
    mrs r0, cpsr
    and r0, r0, #0x20             @ T clear
    str r0, [r7, #40]
    ldr r0, =back                 @ a Thumb address: bit 0 set
    bx r0
    .pool

swi_handler:
    mrs r0, spsr
    str r0, [r7, #44]             @ T set in SPSR
    str lr, [r7, #48]             @ t_swi + 2
    mov r0, #0x5A
    movs pc, lr                   @ back to Thumb state
spin:
    b spin

    .data
    .align 2
    .global out
out:
    .space 64
