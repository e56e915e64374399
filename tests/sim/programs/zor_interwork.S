@ A program file whose ARM main loop calls a Thumb function through bx on every pass: the
@ debugger's breakpoints and steps in Thumb code.
#include "zor_common.inc"
    ZOR_PROGRAM
    .text
    .global main
main:
    ldr r0, =t_count            @ a Thumb function symbol: its value has bit 0 set
    mov lr, pc
    bx r0
    b main
    .ltorg

    .syntax unified
    .thumb
    .global t_count, t_count_add
    .thumb_func
t_count:
    ldr r1, =passes
    ldr r0, [r1]
t_count_add:
    adds r0, #1
    str r0, [r1]
    bx lr
    .pool

    .bss
    .align 2
    .global passes
passes: .space 4
