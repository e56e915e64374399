@ Code in RAM rewritten in place with code of the same size: a function is copied to RAM and
@ run, then copied over with other code and run again (measure_start to measure_end), at its
@ RAM address or through the alias at 0 (RAM at 0: the vectors are copied there first), the
@ copy written through either address. The case is chosen by the word at CASE_INDEX (set by
@ the test): a row of `cases` holds the old code, the new code, the address run, the address
@ written and the kind (0: rewritten between two runs; 1: a block that loops back to itself
@ and rewrites its own first instruction with the new code's first word for its next pass).
@ The new code's r0 goes to RESULT; each undefined-instruction entry adds one to UNDEF_COUNT.
#include "common.inc"
    VECTORS reset, undef, spin, spin, spin, spin, spin

    .equ CASE_INDEX,  0x00204000
    .equ RESULT,      0x00204004
    .equ UNDEF_COUNT, 0x00204008
    .equ DATA_WORD,   0x0020400C
    .equ FN_RAM,      0x00208100  @ the function at its RAM address
    .equ FN_ALIAS,    0x00008100  @ the same through the alias at 0

    .text
reset:
    STACKS
    ldr r0, =_start             @ the vectors to RAM, then RAM at 0
    ldr r1, =0x00200000
    ldmia r0!, {r2-r9}
    stmia r1!, {r2-r9}
    ldmia r0!, {r2-r9}
    stmia r1!, {r2-r9}
    ldr r1, =TDEV
    mov r3, #1
    str r3, [r1, #TDEV_REMAP]
    ldr r0, =UNDEF_COUNT
    mov r1, #0
    str r1, [r0]
    ldr r0, =DATA_WORD
    ldr r1, =0x44332211
    str r1, [r0]
    ldr r0, =CASE_INDEX
    ldr r0, [r0]
    ldr r1, =cases
    add r0, r0, r0, lsl #2      @ five words a row
    add r1, r1, r0, lsl #2
    ldmia r1, {r8-r12}          @ old, new, run, write, kind
    mov r0, r8
    mov r1, r11
    bl copy
    cmp r12, #1
    beq self
    bl inputs
    mov lr, pc
    mov pc, r10                 @ the old code's run
    mov r0, r9
    mov r1, r11
    bl copy
    bl inputs
    .global measure_start, measure_end, done
measure_start:
    mov lr, pc
    mov pc, r10                 @ the new code's run
measure_end:
    ldr r1, =RESULT
    str r0, [r1]
done:
    b done

self:
    bl inputs
    ldr r6, [r9]                @ the new first instruction
    mov r7, r11                 @ stored over the first instruction, through the write address
    mov r2, #3                  @ passes
    b measure_start

@ The inputs of the code run: r4 the aligned data word's address, r5 a multiplier of 4 bytes.
inputs:
    ldr r4, =DATA_WORD
    ldr r5, =0x12345678
    mov r0, #0
    bx lr

@ Five words from r0 to r1.
copy:
    mov r2, #5
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, r2, #1
    bne 1b
    bx lr

undef:
    stmfd sp!, {r0, r1}
    ldr r0, =UNDEF_COUNT
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    ldmfd sp!, {r0, r1}
    movs pc, lr                 @ on after the undefined instruction
spin:
    b spin

@ Code to copy (three instructions a function; the words after it are copied too, unused).
plain:
    mov r0, r5
    mov r0, r4
    bx lr
cop:                            @ a coprocessor instruction: the undefined entry
    mrc p15, 0, r0, c0, c0, 0
    mov r0, r4
    bx lr
unaligned:                      @ the aligned word rotated: 0x11443322
    ldr r0, [r4, #1]
    mov r0, r0
    bx lr
slow:                           @ a multiply by four bytes and a load: more cycles than plain
    mul r0, r5, r5
    ldr r0, [r4]
    bx lr
selfloop:                       @ r6: a new first instruction, r7: the first's address, r2 passes
    mov r0, r0
    str r6, [r7]                @ over this block's first instruction, for its next pass
    subs r2, r2, #1
    bne selfloop
    bx lr
    .word 0, 0, 0

    .align 2
cases:
    .word plain, cop, FN_RAM, FN_RAM, 0                   @ 0
    .word plain, cop, FN_ALIAS, FN_RAM, 0                 @ 1
    .word plain, cop, FN_RAM, FN_ALIAS, 0                 @ 2
    .word plain, unaligned, FN_RAM, FN_RAM, 0             @ 3
    .word plain, unaligned, FN_ALIAS, FN_RAM, 0           @ 4
    .word plain, slow, FN_RAM, FN_RAM, 0                  @ 5
    .word plain, slow, FN_ALIAS, FN_RAM, 0                @ 6
    .word slow, slow, FN_RAM, FN_RAM, 0                   @ 7: run fresh, not rewritten
    .word slow, slow, FN_ALIAS, FN_RAM, 0                 @ 8
    .word selfloop, cop, FN_RAM, FN_RAM, 1                @ 9
    .word selfloop, cop, FN_ALIAS, FN_ALIAS, 1            @ 10
    .word selfloop, cop, FN_ALIAS, FN_RAM, 1              @ 11
