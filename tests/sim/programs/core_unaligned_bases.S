@ Unaligned word accesses whose address comes from anywhere: a pointer loaded from memory, a
@ register offset, a logical operation, SP, a conditional move, a peripheral register, a
@ pointer just stored, in ARM and Thumb code. Each result goes to `out` (one word per case, in
@ the order of the labels), read after the run.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r10, =out
    ldr r4, =tab
    ldr r9, =ptr
    add r0, r4, #1                    @ the pointers (RAM starts zeroed)
    ldr r1, =out2 + 2
    add r2, r4, #2
    ldr r3, =out2 + 5
    stmia r9, {r0-r3}
    ldr r0, =0x44332211
    ldr r1, =0x88776655
    stmia r4, {r0, r1}
    mov r2, #3
    b 1f
1:
    .global b_loaded, b_regoff, b_orr, b_sp_ldr, b_sp_str, b_cond, b_periph, b_fwd
    .global b_ldm, b_str, t_loaded, t_regoff, t_str, done
    ldr r1, [r9]                      @ ptr: tab + 1
b_loaded:
    ldr r0, [r1]                      @ rotated right by 8
    str r0, [r10], #4
b_regoff:
    ldr r0, [r4, r2]                  @ tab + 3: rotated by 24
    str r0, [r10], #4
    orr r1, r4, #2
b_orr:
    ldr r0, [r1]                      @ tab + 2: rotated by 16
    str r0, [r10], #4
    mov r6, sp
    add sp, r4, #1
    b 2f
2:
b_sp_ldr:
    ldr r0, [sp]                      @ tab + 1 through SP
    str r0, [r10], #4
    ldr r0, =0xCAFEF00D
b_sp_str:
    str r0, [sp, #0x20]               @ tab + 0x21: the aligned word at tab + 0x20
    mov sp, r6
    ldr r0, [r4, #0x20]
    str r0, [r10], #4
    cmp r0, r0
    addeq r1, r4, #3
b_cond:
    ldr r0, [r1]                      @ tab + 3
    str r0, [r10], #4
    ldr r3, =TDEV
    add r0, r4, #2
    str r0, [r3, #TDEV_DATA]
    b 3f
3:
    ldr r1, [r3, #TDEV_DATA]          @ tab + 2, from a peripheral register
b_periph:
    ldr r0, [r1]
    str r0, [r10], #4
    add r0, r4, #3
    str r0, [r9]                      @ ptr = tab + 3, then read back at once
    ldr r1, [r9]
b_fwd:
    ldr r0, [r1]
    str r0, [r10], #4
    ldr r1, [r9]
b_ldm:
    ldmia r1, {r7, r8}                @ from tab + 3: the aligned words at tab and tab + 4
    stmia r10!, {r7, r8}
    ldr r1, [r9, #4]                  @ ptr2: out2 + 2
    ldr r0, =0x01020304
b_str:
    str r0, [r1]                      @ the aligned word at out2
    ldr r0, =thumb_part + 1
    bx r0

    .thumb
    .thumb_func
thumb_part:
    mov r5, r10
    mov r6, r9
    ldr r1, [r6, #8]                  @ ptr3: tab + 2
t_loaded:
    ldr r0, [r1, #0]
    str r0, [r5, #0]
    mov r2, #1
    mov r1, r4
t_regoff:
    ldr r0, [r1, r2]                  @ tab + 1
    str r0, [r5, #4]
    ldr r1, [r6, #12]                 @ ptr4: out2 + 5
    ldr r0, =0x0A0B0C0D
t_str:
    str r0, [r1, #0]                  @ the aligned word at out2 + 4
    ldr r0, =arm_done
    bx r0
    .pool
    .arm
arm_done:
    mov r0, r0
    DONE_SPIN

    .data
    .align 2
    .global tab, out, out2
tab:
    .space 8                          @ 0x44332211, 0x88776655
    .space 0x20
ptr:
    .space 16                         @ tab + 1, out2 + 2, tab + 2, out2 + 5
out:
    .space 48
out2:
    .space 8
