@ Time inside one block: five stores one instruction apart (each store 2 cycles, each NOP 1),
@ and a block of 256 additions in System mode with IRQ enabled that an interrupt must enter
@ after the instruction in flight. The IRQ handler records r0 (the additions done).
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    ldr r1, =TDEV
    .global s_stores, s_long, s_long_end, done
s_stores:
    str r0, [r1, #TDEV_DATA]
    nop
    str r0, [r1, #TDEV_DATA]
    nop
    str r0, [r1, #TDEV_DATA]
    nop
    str r0, [r1, #TDEV_DATA]
    nop
    str r0, [r1, #TDEV_DATA]
    mov r0, #0
    msr cpsr_c, #0x5F           @ System, IRQ enabled
s_long:
    .rept 256
    add r0, r0, #1
    .endr
s_long_end:
done:
    b done

irq_handler:
    ldr r12, =irq_r0
    str r0, [r12]
    str lr, [r12, #4]
    ldr r12, =TDEV
    str r12, [r12, #TDEV_ACK]   @ lowers nIRQ
    subs pc, lr, #4
spin:
    b spin

    .bss
    .global irq_r0
irq_r0: .space 8                @ r0 and LR at the entry
