@ Undefined instruction, SWI, data abort and prefetch abort, each entered from System mode
@ with N and C set. Every handler records LR, SPSR and CPSR, then returns past the cause.
#include "common.inc"
    VECTORS reset, undef_handler, swi_handler, pabt_handler, dabt_handler, spin, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    msr cpsr_f, #0xA0000000     @ N and C
    ldr r4, =records
    .global undef_insn
undef_insn:
    .word 0xE7F000F0            @ permanently undefined
    .global swi_insn
swi_insn:
    swi 0x123456
    ldr r5, =0x30000000
    .global dabt_insn
dabt_insn:
    ldr r6, [r5, #8]
    .global pabt_jump
pabt_jump:
    ldr pc, =0x30000000
    .global pabt_return
pabt_return:
    .global done
done:
    b done

    .macro RECORD slot
    str lr, [r4, #(\slot * 16)]
    mrs r0, spsr
    str r0, [r4, #(\slot * 16 + 4)]
    mrs r0, cpsr
    str r0, [r4, #(\slot * 16 + 8)]
    .endm

undef_handler:
    RECORD 0
    movs pc, lr
swi_handler:
    RECORD 1
    movs pc, lr
dabt_handler:
    RECORD 2
    subs pc, lr, #4
pabt_handler:
    RECORD 3
    ldr lr, =pabt_return
    movs pc, lr
spin:
    b spin

    .bss
    .global records
records:    .space 64           @ undefined, swi, data abort, prefetch abort
