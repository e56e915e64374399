@ What an ARMv4T program sees of the ARM7TDMI's own choices: PC stored by STR and STM (the
@ instruction's address + 12), PC read as an operand of a register-shifted data-processing
@ instruction (+ 12) and otherwise (+ 8), STM with its base in the list (first: the original
@ value; later: the written-back one), LDM with its base in the list and write-back (the loaded
@ value), shifts by a register of 32 and more with their carry, and the long multiplies'
@ flags. Each case stores its result at `out` in order; the test checks them as a table.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r10, =out
    .global a_str_pc, a_stm_pc, a_add_pc_rs, a_mov_pc
    .global a_stm_base_first, a_stm_base_later
    .global a_ldm_base, done
a_str_pc:
    str pc, [r10], #4                     @ a_str_pc + 12
a_stm_pc:
    stmia r10!, {pc}                      @ a_stm_pc + 12
    mov r1, #0
    mov r2, #0
a_add_pc_rs:
    add r0, pc, r1, lsl r2                @ a register-specified shift: a_add_pc_rs + 12
    str r0, [r10], #4
a_mov_pc:
    mov r0, pc                            @ a_mov_pc + 8
    str r0, [r10], #4
    mov r1, #1
    .global a_lsr_pc_rs
a_lsr_pc_rs:
    movs r0, pc, lsr r1                   @ (a_lsr_pc_rs + 12) >> 1, C from bit 0
    mrs r1, cpsr
    and r1, r1, #0xF0000000
    stmia r10!, {r0, r1}
    ldr r4, =scratch
    mov r5, #0x55
a_stm_base_first:
    stmia r4!, {r4, r5}                   @ the lowest register: the original base
    ldr r4, =scratch
    ldr r0, [r4]
    str r0, [r10], #4
    ldr r4, =scratch + 8
    mov r3, #0x33
a_stm_base_later:
    stmia r4!, {r3, r4}                   @ not the lowest: the written-back base
    ldr r0, =scratch + 12
    ldr r0, [r0]
    str r0, [r10], #4
    ldr r4, =ldm_src
a_ldm_base:
    ldmia r4!, {r3, r4}                   @ the loaded value, not the written-back one
    str r4, [r10], #4

    @ shifts by a register: value, then the flags (NZCV) each leaves
    .macro SHIFT op, value, amount
    ldr r0, =\value
    mov r1, #\amount
    msr cpsr_f, #0                        @ clear NZCV
    movs r2, r0, \op r1
    mrs r3, cpsr
    and r3, r3, #0xF0000000
    stmia r10!, {r2, r3}
    .endm
    SHIFT lsl, 0x80000001, 32             @ 0, C = bit 0: Z C
    SHIFT lsl, 0x80000001, 33             @ 0, C = 0: Z
    SHIFT lsr, 0x80000001, 32             @ 0, C = bit 31: Z C
    SHIFT lsr, 0x80000001, 40             @ 0, C = 0: Z
    SHIFT asr, 0x80000001, 32             @ all ones, C = 1: N C
    SHIFT asr, 0x40000001, 200            @ 0, C = 0: Z
    SHIFT ror, 0x80000001, 32             @ unchanged, C = bit 31: N C
    SHIFT ror, 0x80000001, 33             @ by 1: 0xC0000000, C = 1: N C
    SHIFT lsl, 0x80000001, 256            @ the low byte only: by 0, C kept (0): N
    SHIFT lsr, 0x00000003, 1              @ 1, C = 1: C

    @ the carry out of rotations: a rotated immediate gives its bit 31, an unrotated one
    @ leaves C, ROR by an immediate and RRX
    .macro ROT insn:vararg
    msr cpsr_f, #0x20000000               @ C set
    \insn
    mrs r3, cpsr
    and r3, r3, #0xF0000000
    stmia r10!, {r2, r3}
    .endm
    mov r0, #1
    ROT movs r2, #0x40000000              @ rotated, bit 31 clear: C cleared
    ROT movs r2, #0x80000000              @ rotated, bit 31 set: N C
    ROT movs r2, #0x10                    @ not rotated: C kept
    ROT movs r2, r0, ror #1               @ 0x80000000, C = 1
    ROT movs r2, r0, rrx                  @ C into bit 31, bit 0 out: 0x80000000, C = 1

    @ long multiplies: the 64-bit result's N and Z
    ldr r0, =0x80000000
    mov r1, #2
    msr cpsr_f, #0
    umulls r2, r3, r0, r1                 @ 0x1_0000_0000: low 0, high 1: not Z
    mrs r4, cpsr
    and r4, r4, #0xF0000000
    stmia r10!, {r2, r3, r4}
    mvn r0, #0
    mov r1, #1
    msr cpsr_f, #0
    smulls r2, r3, r0, r1                 @ -1: N
    mrs r4, cpsr
    and r4, r4, #0xF0000000
    stmia r10!, {r2, r3, r4}
    DONE_SPIN

    .section .rodata
    .align 2
ldm_src:
    .word 0x11111111, 0x22222222

    .data
    .align 2
    .global out, scratch
scratch:
    .space 16
out:
    .space 128
