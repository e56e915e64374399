@ Self-modifying code through the remap alias: a function in RAM is run, rewritten through
@ address 0 (RAM seen there after the remap), and run again from its RAM address; and the
@ other way round, rewritten at its RAM address after running through the alias; and a
@ function in RAM that stores over its own instruction three ahead, in the same block.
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
    mov r6, r0
    ldr r0, =smc_fn             @ copy the self-patching function to RAM and run it there
    ldr r1, =(0x00200000 + 0x8200)
    mov r12, r1
    mov r2, #7
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, r2, #1
    bne 1b
    mov lr, pc
    mov pc, r12
    mov r9, r0                  @ 2: the patched instruction ran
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
