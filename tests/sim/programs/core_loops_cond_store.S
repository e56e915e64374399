@ Blocks that loop back to their own start with a conditional store whose condition fails on
@ the first pass and passes on a later one:
@ - c_flags: the condition on the flags the block starts with (those the previous pass left):
@   an unaligned store on the third pass only;
@ - c_cmp: the condition on a compare inside the block: an unaligned store on the last pass;
@ - in RAM (ram_loop, copied to RAM_CODE): a store into the block's own code, two instructions
@   past the ones already fetched, on the third pass only, which that very pass runs as new code.
@ The results are read after the loops.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .equ RAM_CODE, 0x00208000

    .text
reset:
    STACKS
    ldr r7, =0x00200800
    ldr r0, =0x44332211
    ldr r1, =0x88776655
    stmia r7!, {r0, r1}
    stmia r7, {r0, r1}          @ and again at +8: the two loops store into +4 and +12
    sub r7, r7, #8
    add r1, r7, #5              @ unaligned: the aligned word at +4 is written
    ldr r2, =0xCAFEF00D
    mov r0, #0
    mov r3, #0x40000000         @ r0: 0x40000000, 0x80000000 (V set), 0xC0000000, 0
    cmp r0, #1                  @ V clear on entry
    b 1f
1:
    .global c_flags, c_cmp, c_ram, done
c_flags:
    strvs r2, [r1]              @ the third pass only
    adds r0, r0, r3
    bne c_flags
    add r1, r7, #13             @ unaligned: the aligned word at +12 is written
    ldr r2, =0x0BADCAFE
    mov r0, #3
    b 2f
2:
c_cmp:
    cmp r0, #1
    streq r2, [r1]              @ the last pass only
    subs r0, r0, #1
    bne c_cmp
    ldmia r7, {r8-r11}          @ the four words: +4 and +12 got the stores' registers
    COPY_WORDS ram_loop, RAM_CODE, (ram_loop_end - ram_loop) / 4
    ldr r1, =RAM_CODE + 12        @ ram_patched in the copy
    ldr r2, ram_new
    mov r0, #0
    mov r3, #0x40000000
    mov r6, #0
    cmp r0, #1
    ldr r12, =RAM_CODE
    mov lr, pc
c_ram:
    bx r12                      @ returns with r6 = 1 + 1 + 16 + 16
    b done

ram_loop:                       @ position-independent
    strvs r2, [r1]              @ the third pass: ram_patched becomes `add r6, r6, #16`
    adds r0, r0, r3
    mov r4, r4                  @ this and the adds: fetched before the store writes
ram_patched:
    add r6, r6, #1
    bne ram_loop
    bx lr
ram_loop_end:
ram_new:
    add r6, r6, #16
    DONE_SPIN
