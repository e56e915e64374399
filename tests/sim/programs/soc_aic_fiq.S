@ FIQ in IRQ mode (IRQ masked, FIQ open) inside long straight-line blocks. test_closed: the
@ FIQ source is disabled at the AIC and the pin falls somewhere in a block that reads AIC_IPR
@ in its middle. test_open: the block's first store enables the source, and the pin falls
@ later in the same block; the handler records r0 (the additions done) and LR.
#include "common.inc"
    .equ AIC,        0xFFFFF000
    .equ AIC_IPR,    0x10C
    .equ AIC_IECR,   0x120
    .equ AIC_IDCR,   0x124

    VECTORS reset, spin, spin, spin, spin, spin, fiq_handler

    .text
reset:
    STACKS
    msr cpsr_c, #0x92           @ IRQ mode, IRQ masked, FIQ open
    ldr r1, =AIC
    mov r2, #1
    .global ready
ready:
    b ready

    .global test_closed, closed_read, closed_end
test_closed:
    mov r0, #0
    .rept 100
    add r0, r0, #1
    .endr
closed_read:
    ldr r3, [r1, #AIC_IPR]
    .rept 100
    add r0, r0, #1
    .endr
closed_end:
    b closed_end

    .global test_open, open_adds, open_end
test_open:
    mov r0, #0
    str r2, [r1, #AIC_IECR]     @ source 0 (the FIQ pin) enabled
open_adds:
    .rept 200
    add r0, r0, #1
    .endr
open_end:
    b open_end

fiq_handler:
    ldr r12, =fiq_r0
    str r0, [r12]
    str lr, [r12, #4]
    ldr r8, =AIC
    mov r9, #1
    str r9, [r8, #AIC_IDCR]     @ source 0 disabled again: nFIQ falls
    subs pc, lr, #4
spin:
    b spin

    .bss
    .global fiq_r0
fiq_r0: .space 8                @ r0 and LR at the entry
