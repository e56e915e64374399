@ Loads and stores of every width and sign, SWP and SWPB, indexing with write-back, and the
@ multiplies' results and flags. Each result is stored at `out` in order.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r10, =out
    ldr r4, =data
    ldr r0, =0x8081F2F3
    str r0, [r4]
    ldrsb r1, [r4]                        @ 0xF3 -> 0xFFFFFFF3
    ldrsb r2, [r4, #2]                    @ 0x81 -> 0xFFFFFF81
    ldrsh r3, [r4]                        @ 0xF2F3 -> 0xFFFFF2F3
    ldrh r5, [r4, #2]                     @ 0x8081
    ldrb r6, [r4, #3]                     @ 0x80
    stmia r10!, {r1, r2, r3, r5, r6}
    ldr r0, =0x12345678
    strh r0, [r4, #4]                     @ the low half
    strb r0, [r4, #7]
    ldr r1, [r4, #4]                      @ 0x78005678
    mov r2, #2
    add r4, r4, #4
    ldrsh r3, [r4, -r2]!                  @ from data + 2, register offset down, write-back
    mov r5, r4                            @ the written-back base: data + 2
    stmia r10!, {r1, r3, r5}
    ldr r4, =data
    mov r2, #1
    ldr r6, [r4], r2, lsl #2              @ post-indexed: the word at data, then r4 = data + 4
    stmia r10!, {r4, r6}
    ldr r4, =data
    ldr r0, =0xAABBCCDD
    swp r1, r0, [r4]                      @ r1: the old word, memory: 0xAABBCCDD
    mov r0, #0x11
    swpb r2, r0, [r4]                     @ r2: 0xDD, memory byte 0: 0x11
    ldr r3, [r4]
    stmia r10!, {r1, r2, r3}

    @ multiplies: results and the flags they set
    msr cpsr_f, #0
    mov r0, #0
    mov r1, #5
    muls r2, r0, r1                       @ 0: Z
    mrs r3, cpsr
    and r3, r3, #0xC0000000
    mvn r0, #0                            @ -1
    mlas r5, r0, r1, r0                   @ -5 + -1 = -6: N
    mrs r6, cpsr
    and r6, r6, #0xC0000000
    stmia r10!, {r2, r3, r5, r6}
    ldr r0, =0x80000000
    mov r1, #4
    mov r2, #1
    mov r3, #0
    umlal r2, r3, r0, r1                  @ 0x2_0000_0000 + 1
    mvn r5, #0
    mov r6, #3
    smull r7, r8, r5, r6                  @ -3
    ldr r5, =0xFFFFFFFF
    mov r6, #2
    mov r9, #0
    mov r11, #0
    umull r9, r11, r5, r6                 @ 0x1_FFFF_FFFE
    stmia r10!, {r2, r3, r7, r8, r9, r11}
    DONE_SPIN

    .data
    .align 2
    .global out, data
data:
    .space 16
out:
    .space 128
