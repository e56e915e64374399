@ Exceptions taken from Thumb state and their returns: an IRQ and an FIQ raised by the test
@ when the CPU is at x_irq / x_fiq (handlers return with subs pc, lr, #4), a SWI whose
@ handler returns with ldmfd sp!, {..., pc}^, and a prefetch abort from a Thumb branch to
@ unmapped memory (handler returns with movs pc, lr to x_recover). Handlers record LR and
@ SPSR; FIQ also its banked r8. All results at `out`.
#include "common.inc"
    VECTORS reset, spin, swi_handler, pabt_handler, spin, irq_handler, fiq_handler

    .text
reset:
    STACKS
    msr cpsr_c, #0xD1                     @ FIQ's own r8 and stack
    mov r8, #0xF8
    ldr sp, =0x0020E800
    msr cpsr_c, #0x1F                     @ System, IRQ and FIQ enabled
    mov r8, #0x08
    ldr r10, =out
    ldr r0, =thumb_part + 1
    bx r0

    .syntax unified
    .thumb
    .thumb_func
thumb_part:
    .global x_irq, x_fiq, x_swi, x_pabt, x_recover, done
    movs r1, #1
x_irq:
    movs r1, #2                           @ the test raises nIRQ here
    movs r2, #3
x_fiq:
    movs r2, #4                           @ and nFIQ here
    mov r0, r8
    str r0, [r7]                          @ r7: set by the FIQ handler to out + 48
    movs r0, #0x22
x_swi:
    swi 0x34
    str r0, [r7, #4]                      @ what the SWI handler left in r0: 0x22 restored
    ldr r0, =0x30000001
x_pabt:
    bx r0                                 @ to unmapped memory, in Thumb state
x_recover:
    movs r3, #5
done:
    b done
    .pool

    .arm
irq_handler:
    str lr, [r10, #0]
    mrs r0, spsr
    str r0, [r10, #4]
    ldr r0, =TDEV
    str r0, [r0, #TDEV_ACK]               @ lowers nIRQ
    subs pc, lr, #4
fiq_handler:                              @ r10 is FIQ's own here: out from a literal
    ldr r10, =out
    str lr, [r10, #8]
    mrs r9, spsr
    str r9, [r10, #12]
    str r8, [r10, #16]                    @ FIQ's r8
    add r7, r10, #48
    ldr r9, =TDEV
    str r9, [r9, #TDEV_DATA]              @ the test lowers nFIQ on this write
    subs pc, lr, #4
swi_handler:
    stmfd sp!, {r0, lr}
    str lr, [r10, #20]
    mrs r0, spsr
    str r0, [r10, #24]
    mov r0, #0x99
    ldmfd sp!, {r0, pc}^                  @ CPSR from SPSR: back to Thumb
pabt_handler:
    str lr, [r10, #28]
    mrs r0, spsr
    str r0, [r10, #32]
    ldr lr, =x_recover                    @ a Thumb label: bit 0 set, ignored here
    bic lr, lr, #1
    movs pc, lr                           @ T from SPSR
spin:
    b spin
    .pool

    .data
    .align 2
    .global out
out:
    .space 64
