@ Unaligned word loads whose base is a literal of code in RAM: the literal changes while the
@ code stays. Four functions are copied to RAM. The first loads its base from its own literal
@ pool; it runs with the literal aligned, then again after the program has stored an unaligned
@ address over the literal. The second stores an unaligned address over its own literal and
@ loads through that literal right after, in the same block. The third and fourth do the same
@ with a literal far from any code (so that a store to it is no store to code), each running
@ first with the literal aligned: the fourth's first store goes elsewhere. Each result goes
@ to `out`.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .equ FN, 0x00208000                 @ where the functions run

    .text
reset:
    STACKS
    ldr r4, =tab
    ldr r0, =0x44332211
    ldr r1, =0x88776655
    stmia r4, {r0, r1}
    COPY_WORDS lit_fn, FN, (lit_end - lit_fn) / 4  @ both functions to RAM
    ldr r10, =out
    ldr r12, =FN
    mov lr, pc
    mov pc, r12                         @ the literal is tab: the aligned word
    str r0, [r10], #4
    add r0, r4, #1
    str r0, [r12, #(lit_word - lit_fn)] @ the literal is now tab + 1
    mov lr, pc
    mov pc, r12                         @ rotated right by 8
    str r0, [r10], #4
    add r2, r4, #3
    add r3, r12, #(lit_word2 - lit_fn)
    add r12, r12, #(lit_fn2 - lit_fn)
    mov lr, pc
    mov pc, r12                         @ stores tab + 3 over its literal: rotated by 24
    str r0, [r10], #4
    ldr r12, =FN
    add r12, r12, #(lit_fn3 - lit_fn)
    mov lr, pc
    mov pc, r12                         @ the far literal is tab: the aligned word
    add r0, r4, #1
    str r0, [r12, #(far_word - lit_fn3)] @ now tab + 1
    mov lr, pc
    mov pc, r12                         @ rotated right by 8
    str r0, [r10], #4
    ldr r12, =FN
    add r12, r12, #(lit_fn4 - lit_fn)
    mov r2, #0
    ldr r3, =spare
    mov lr, pc
    mov pc, r12                         @ stores elsewhere: the aligned word
    add r2, r4, #3
    add r3, r12, #((far_word2 - lit_fn4) & 0xFF)
    add r3, r3, #((far_word2 - lit_fn4) & 0xF00)
    mov lr, pc
    mov pc, r12                         @ stores tab + 3 over its far literal: rotated by 24
    str r0, [r10], #4
    DONE_SPIN

    .align 2
    .global lit_fn, l_load, lit_fn2, l_load2
lit_fn:                                 @ position-independent: r0 = the word at the literal
    ldr r1, lit_word
l_load:
    ldr r0, [r1]
    bx lr
lit_word:
    .word tab
lit_fn2:                                @ r2: the new literal, r3: its address
    str r2, [r3]
    ldr r1, lit_word2
l_load2:
    ldr r0, [r1]
    bx lr
lit_word2:
    .word tab
    .global lit_fn3, l_load3, lit_fn4, l_load4
lit_fn3:                                @ as lit_fn, its literal far from any code
    ldr r1, far_word
l_load3:
    ldr r0, [r1]
    bx lr
lit_fn4:                                @ as lit_fn2, its literal far from any code
    str r2, [r3]
    ldr r1, far_word2
l_load4:
    ldr r0, [r1]
    bx lr
    .space 1016                         @ (the copy's word count stays an immediate)
far_word:
    .word tab
far_word2:
    .word tab
lit_end:

    .data
    .align 2
    .global tab, out
tab:
    .space 8                            @ 0x44332211, 0x88776655
out:
    .space 20
spare:
    .space 4
