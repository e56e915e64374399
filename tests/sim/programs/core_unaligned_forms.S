@ Unaligned accesses of every form: word loads from flash at offsets 1-3 (rotated), LDM and
@ STM with a base not a multiple of 4 (the low two bits are ignored), Thumb word loads and
@ stores, and a halfword load at an odd address. Results go to `out`, read after the run.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r8, =out
    ldr r7, =table
    .global f_ldr1, f_ldr2, f_ldr3, f_ldm, f_stm, f_ldrh, t_ldr, t_str, done
f_ldr1: ldr r0, [r7, #1]
f_ldr2: ldr r1, [r7, #2]
f_ldr3: ldr r2, [r7, #3]
    stmia r8!, {r0-r2}
    add r6, r7, #2
f_ldm:  ldmia r6, {r0, r1}            @ the words at table and table + 4
    stmia r8!, {r0, r1}
    ldr r0, =0x0A0B0C0D
    ldr r1, =0x01020304
    add r6, r8, #3
f_stm:  stmia r6, {r0, r1}            @ to out + 20 and out + 24
    add r8, r8, #8
    add r6, r7, #1
f_ldrh: ldrh r0, [r6]                 @ odd: unpredictable on this core, reported
    mov r9, #0
    mov r2, #3
    .global f_loop
f_loop: ldr r0, [r7, #1]              @ three passes, one report
    add r9, r9, r0
    subs r2, r2, #1
    bne f_loop
    str r9, [r8, #12]                 @ out + 40
    ldr r0, =thumb_part + 1
    bx r0
    .thumb
    .thumb_func
thumb_part:
    mov r5, r8
    mov r6, r7
    add r6, #3
t_ldr:  ldr r0, [r6, #0]             @ table + 3: rotated by 24
    str r0, [r5, #0]
    mov r6, r5
    add r6, #6
    ldr r1, =0x55667788
t_str:  str r1, [r6, #0]             @ out + 36 (+ 2): the aligned word at out + 36
    ldr r0, =arm_done
    bx r0
    .pool
    .arm
arm_done:
    mov r0, r0                        @ a strict stop after t_str resumes here, not at done
    DONE_SPIN

    .section .rodata
    .align 2
table:
    .word 0x44332211, 0x88776655

    .data
    .align 2
    .global out
out:
    .space 48
