@ Modes and their banked registers as a program sees them: FIQ's own r8-r14, IRQ's r13-r14,
@ an SPSR per mode, MSR's field masks, STM and LDM of the User bank (^), and User mode, which
@ cannot leave itself by MSR (only a SWI does). Each result is stored at `out` in order.
#include "common.inc"
    VECTORS reset, spin, swi_handler, spin, spin, spin, spin

    .text
reset:
    STACKS                                @ ends in System mode, IRQ and FIQ masked
    ldr r10, =out
    mov r8, #0x08
    mov r9, #0x09
    mov r12, #0x0C
    mov r14, #0x0E
    msr cpsr_c, #0xD1                     @ FIQ
    mov r8, #0xF8
    mov r9, #0xF9
    mov r12, #0xFC
    mov r13, #0xFD
    mov r14, #0xFE
    msr cpsr_c, #0xD2                     @ IRQ: r8-r12 are System's again, r13-r14 its own
    mov r0, r8
    mov r1, r12
    mov r14, #0x1E
    msr cpsr_c, #0xD1                     @ FIQ again: its values kept
    mov r2, r8
    mov r3, r13
    mov r4, r14
    msr cpsr_c, #0xDF                     @ System
    mov r5, r8
    mov r6, r14
    stmia r10!, {r0-r6}                   @ 7 words

    @ SPSRs: one per exception mode
    msr cpsr_c, #0xD3                     @ SVC
    ldr r0, =0x200000D3
    msr spsr_cxsf, r0
    msr cpsr_c, #0xD7                     @ Abort
    ldr r0, =0x400000D7
    msr spsr_cxsf, r0
    msr cpsr_c, #0xD3
    mrs r1, spsr
    msr cpsr_c, #0xD7
    mrs r2, spsr
    stmia r10!, {r1, r2}                  @ 2 words

    @ MSR field masks
    ldr r0, =0xF00000DF
    msr cpsr_c, #0xDF                     @ System, flags as they were
    msr cpsr_f, #0
    msr cpsr_c, r0                        @ the control field only: flags stay clear
    mrs r1, cpsr
    msr cpsr_f, r0                        @ the flags field only
    mrs r2, cpsr
    msr cpsr_f, #0
    stmia r10!, {r1, r2}                  @ 2 words

    @ the User bank from SVC: STM ^ stores System's (User's) r13 and r14, LDM ^ loads them
    mov r14, #0x5E                        @ System's lr
    mov r0, sp
    msr cpsr_c, #0xD3                     @ SVC
    mov r14, #0x3E
    ldr r1, =scratch
    stmia r1, {r13, r14}^
    ldr r2, [r1]
    ldr r3, [r1, #4]
    mov r4, #0x77
    mov r5, #0x78
    stmia r1, {r4, r5}
    ldmia r1, {r13, r14}^                 @ into the User bank; SVC's r13, r14 untouched
    nop
    mov r4, r14                           @ SVC's own lr
    msr cpsr_c, #0xDF
    mov r5, r13
    mov r6, r14
    mov sp, r0
    stmia r10!, {r2, r3, r4, r5, r6}      @ 5 words

    @ User mode: MSR cannot change the mode (or the masks); flags it can
    msr cpsr_c, #0x10                     @ User, IRQ and FIQ enabled
    msr cpsr_c, #0xDF                     @ ignored in User mode
    msr cpsr_f, #0x80000000
    mrs r1, cpsr
    str r1, [r10], #4                     @ 1 word
    .global u_swi
u_swi:
    swi 0x42                              @ to SVC, which records and goes on to done
spin:
    b spin

swi_handler:
    mrs r1, cpsr
    mrs r2, spsr
    stmia r10!, {r1, r2, lr}              @ 3 words
    .global done
done:
    b done
    .pool

    .data
    .align 2
    .global out, scratch
scratch:
    .space 8
out:
    .space 96
