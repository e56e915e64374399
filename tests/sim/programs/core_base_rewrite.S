@ Peripheral accesses in blocks that also access RAM through a register and then rewrite that
@ register (or the flags) before the peripheral access: with the register's new value the
@ earlier access's operand is the peripheral register too, but it was made at RAM. Each row is
@ a block of its own (entered by a branch); its peripheral accesses are the labels *_acc*. The
@ registers a row needs are set in the block before it. r8: RAM scratch, r9: TDEV_DATA.
#include "common.inc"
    VECTORS reset, spin, spin, spin, dabt_handler, spin, spin

    .equ REG, TDEV + TDEV_DATA
    .text
reset:
    STACKS
    ldr r8, =scratch
    ldr r9, =REG
    str r9, [r8, #16]           @ a pointer to the register, kept in RAM
    mov r0, #5
    mov r1, r8
    b r_lit

    .global r_lit_acc, r_same_acc, r_mov_acc, r_mov_acc2, r_ldm_acc, r_stm_acc, r_self_acc
    .global r_load_acc, r_wb_acc, r_cond_acc, r_two_acc1, r_two_acc2, r_abt_acc, r_abt_after
    .global r_fix_acc, r_push_acc, r_push_acc2, r_pop_acc, r_strb_acc, r_ldr_acc, r_ldr_acc2
    .global r_late_acc, r_late2_acc
    .global t_acc, t_fix_acc, t_push_acc
r_lit:                          @ a store to RAM, then the base loaded from a literal
    str r0, [r1]
    ldr r1, =REG
r_lit_acc:
    ldr r2, [r1]
    mov r1, r8
    b r_same
r_same:                         @ the same with two stores
    str r0, [r1]
    ldr r1, =REG
r_same_acc:
    str r0, [r1]
    mov r1, r8
    b r_mov
r_mov:                          @ rewritten by a move; two accesses follow it
    str r0, [r1]
    mov r1, r9
r_mov_acc:
    ldr r2, [r1]
r_mov_acc2:
    str r2, [r1]
    mov r1, r8
    b r_ldm
r_ldm:                          @ a load multiple from RAM, then a store multiple
    ldmia r1, {r2, r3}
    add r1, r9, #8
    sub r1, r1, #8
r_ldm_acc:
    stmia r1, {r2}
    mov r1, r8
    b r_stm
r_stm:                          @ a store multiple to RAM, then a load multiple
    stmia r1, {r2, r3}
    ldr r1, =REG
r_stm_acc:
    ldmia r1, {r4}
    add r1, r8, #16
    b r_self
r_self:                         @ the load rewrites its own base
    ldr r1, [r1]
r_self_acc:
    ldr r2, [r1]
    mov r1, r8
    add r3, r8, #16
    b r_load
r_load:                         @ a later load rewrites the base
    str r0, [r1]
    ldr r1, [r3]
r_load_acc:
    str r0, [r1]
    mov r1, r8
    sub r5, r9, r8
    b r_wb
r_wb:                           @ the store's own write-back moves the base to the register
    str r0, [r1], r5
r_wb_acc:
    ldr r2, [r1]
    mov r1, r9
    cmp r0, #1                  @ NE
    b r_cond
r_cond:                         @ a skipped conditional store, the flags changed after it
    streq r0, [r1]
    cmp r0, r0
r_cond_acc:
    ldr r2, [r1]
    mov r1, r9
    b r_two
r_two:                          @ two real accesses, the base rewritten to the same value
r_two_acc1:
    str r0, [r1]
    ldr r1, =REG
r_two_acc2:
    ldr r2, [r1]
    b r_fix
r_fix:                          @ both bases set from constants in the block, one conditionally
    mov r1, #0x00200000
    orr r1, r1, #0xC000         @ free RAM
    str r0, [r1, #TDEV_DATA]
    mov r1, #0xFF000000
    cmp r1, #0                  @ NE
    orrne r1, r1, #0x00FA0000   @ TDEV
    eoreq r1, r1, #0x00FA0000
r_fix_acc:
    ldr r2, [r1, #TDEV_DATA]
    b r_push
r_push:                         @ a store multiple to the stack writing SP back, then a load
    push {r0, r1, r2, r3}       @ and a store through a base rewritten after them
    mov r1, r9
r_push_acc:
    ldr r2, [r1]
r_push_acc2:
    str r2, [r1]
    mov r1, r8
    b r_pop
r_pop:                          @ the same with SP rewritten after the access
    add sp, sp, #16
    push {r0, r1, r2, r3}
r_pop_acc:
    ldr r2, [r9]
    pop {r0, r1, r2, r3}
    mov r1, r8
    b r_strb
r_strb:                         @ a byte store to RAM writing its base back, then a load
    strb r0, [r1], #1
r_strb_acc:
    ldr r2, [r9]
    b r_ldr
r_ldr:                          @ a load from RAM, then a store and a load through a base
    mov r1, r8                  @ rewritten after them
    mov r3, r9
    ldr r4, [r1]
r_ldr_acc:
    str r0, [r9]
r_ldr_acc2:
    ldr r2, [r3]
    mov r3, #0
    b r_late
r_late:                         @ a byte load from RAM through a base the block sets, the base
    mov r1, r8                  @ then set from constants to the device's window, a store
    ldrb r2, [r1]
    mov r1, #0xFF000000
    orr r1, r1, #0x00FA0000
r_late_acc:
    str r0, [r1, #TDEV_DATA]
    b r_late2
r_late2:                        @ the same with the base set to the register itself
    mov r1, r8
    ldrb r2, [r1]
    mov r1, #0xFF000000
    orr r1, r1, #0x00FA0000
    orr r1, r1, #TDEV_DATA
r_late2_acc:
    str r0, [r1]
    b r_abt
r_abt:                          @ a store to RAM, then a load of an unmapped address
    mov r1, r8
    str r0, [r1]
    ldr r1, =0x30000004
r_abt_acc:
    ldr r2, [r1]
r_abt_after:
    mov r1, r8
    ldr r0, =t_row
    bx r0

    .thumb
    .thumb_func
t_row:                          @ the first row in Thumb state
    str r0, [r1]
    ldr r1, =REG
t_acc:
    ldr r2, [r1]
    b t_fix
t_fix:                          @ both bases set from constants in the block
    mov r1, #0x83
    lsl r1, r1, #14             @ free RAM (0x0020C000)
    str r0, [r1, #TDEV_DATA]
    mov r1, #5
    mvn r1, r1
    lsl r1, r1, #16             @ TDEV
t_fix_acc:
    ldr r2, [r1, #TDEV_DATA]
    b t_push
t_push:                         @ a push writing SP back, then a load
    push {r0, r1, r2, r3}
t_push_acc:
    ldr r2, [r1, #TDEV_DATA]
    b t_end
t_end:
    add sp, #16
    ldr r0, =done
    bx r0
    .pool

    .arm
dabt_handler:
    ldr r12, =abort_lr
    str lr, [r12]
    subs pc, lr, #4

    DONE_SPIN

    .bss
    .global scratch, abort_lr
scratch: .space 32
abort_lr: .space 4
