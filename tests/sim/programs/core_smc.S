@ Self-modifying code through the remap alias: a function in RAM is run, rewritten through
@ address 0 (RAM seen there after the remap), and run again from its RAM address; and the
@ other way round, rewritten at its RAM address after running through the alias; and a
@ function in RAM that stores over its own instruction three ahead, in the same block; and the
@ same through addresses read from memory at run time, three ahead (seen) and two ahead
@ (already fetched: the old instruction runs), in ARM and Thumb code.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .equ FN_OFF, 0x8100         @ the function's offset in RAM

    .text
reset:
    STACKS
    ldr r1, =TDEV
    mov r3, #1
    str r3, [r1, #TDEV_REMAP]   @ RAM at 0
    ldr r7, =(0x00200000 + FN_OFF)
    ldr r8, =FN_OFF             @ the same function through the alias
    ldr r2, =0xE3A00001         @ mov r0, #1
    ldr r3, =0xE12FFF1E         @ bx lr
    stmia r7, {r2, r3}
    mov lr, pc
    mov pc, r7                  @ run it from RAM: r0 = 1
    mov r4, r0
    ldr r2, =0xE3A00002         @ mov r0, #2, stored through the alias
    str r2, [r8]
    mov lr, pc
    mov pc, r7                  @ from RAM again: must see the new code
    mov r5, r0
    mov lr, pc
    mov pc, r8                  @ through the alias: r0 = 2
    ldr r2, =0xE3A00003         @ mov r0, #3, stored at the RAM address
    str r2, [r7]
    mov lr, pc
    mov pc, r8                  @ through the alias again
    ldr r6, =rt_vars
    str r0, [r6, #8]
    COPY_WORDS smc_fn, (0x00200000 + 0x8200), 7  @ the self-patching function to RAM, run there
    ldr r12, =(0x00200000 + 0x8200)
    mov lr, pc
    mov pc, r12
    mov r9, r0                  @ 2: the patched instruction ran
    .global rt_fn, rt_fn2, rt_thumb
    COPY_WORDS rt_fn, (0x00200000 + 0x8300), 32  @ three functions patching themselves at run time
    ldr r1, =rt_vars
    ldr r12, =(0x00200000 + 0x8300)
    add r0, r12, #(rt_patch - rt_fn)
    ldr r2, =0xE3A00002         @ mov r0, #2
    stmia r1, {r0, r2}
    mov lr, pc
    mov pc, r12
    mov r10, r0                 @ 2: three ahead, seen
    add r12, r12, #(rt_fn2 - rt_fn)
    add r0, r12, #(rt_patch2 - rt_fn2)
    stmia r1, {r0, r2}
    mov lr, pc
    mov pc, r12
    mov r11, r0                 @ 1: two ahead, already fetched
    ldr r12, =(0x00200000 + 0x8300)
    add r12, r12, #(rt_thumb - rt_fn)
    add r0, r12, #(rt_tpatch - rt_thumb)
    ldr r2, =0x2002             @ movs r0, #2
    stmia r1, {r0, r2}
    add r12, r12, #1
    mov lr, pc
    bx r12
    mov r8, r0                  @ 2: Thumb, three ahead, seen
    ldr r12, =(0x00200000 + 0x8300)
    add r0, r12, #(rt_patch - rt_fn)
    ldr r3, =0xE3A00001         @ rt_fn's mov r0, #1 back
    str r3, [r0]
    sub r0, r0, #0x00200000     @ its address through the alias at 0
    ldr r2, =0xE3A00002
    stmia r1, {r0, r2}
    mov lr, pc
    mov pc, r12                 @ run at the RAM address, patched through 0
    mov r7, r0                  @ 2
    ldr r12, =0x8300            @ and run through 0, patched at the RAM address
    add r0, r12, #(rt_patch - rt_fn)
    ldr r3, =0xE3A00001
    str r3, [r0]
    add r0, r0, #0x00200000
    ldr r2, =0xE3A00002
    stmia r1, {r0, r2}
    mov lr, pc
    mov pc, r12
    mov r6, r0                  @ 2
    .global done
done:
    b done
spin:
    b spin

smc_fn:                         @ position-independent; runs in RAM
    ldr r2, [pc, #16]           @ the new instruction, smc_new
    str r2, [pc, #4]            @ over smc_patch, the third instruction after this one
    nop
    nop
smc_patch:
    mov r0, #1
    bx lr
smc_new:
    mov r0, #2

    .align 2
rt_fn:                          @ position-independent; runs in RAM; r1: the variables
    ldr r2, [r1]                @ the address to patch, from memory
    ldr r3, [r1, #4]            @ the new instruction
    str r3, [r2]                @ three instructions ahead
    nop
    nop
rt_patch:
    mov r0, #1
    bx lr
rt_fn2:
    ldr r2, [r1]
    ldr r3, [r1, #4]
    str r3, [r2]                @ two instructions ahead
    nop
rt_patch2:
    mov r0, #1
    bx lr
    .thumb
    .align 2
rt_thumb:
    ldr r2, [r1]
    ldr r3, [r1, #4]
    strh r3, [r2]               @ three instructions ahead
    nop
    nop
rt_tpatch:
    mov r0, #1
    bx lr
    .arm

    .data
    .align 2
rt_vars:
    .space 12

