@ An idle loop (`b .`) copied to RAM, which the interrupt handler rewrites at its RAM address
@ into a branch out of it: the block keeps its address and size, and only its code tells that
@ it is no longer an idle loop. The foreground then makes a traced access and idles in flash.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, patch_irq, spin

    .equ IDLE_RAM, 0x00208000

    .text
reset:
    STACKS
    COPY_WORDS idle_code, IDLE_RAM, (idle_end - idle_code) / 4  @ the idle loop to RAM
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    ldr r9, =after
    ldr r8, =IDLE_RAM
    mov pc, r8
after:
    ldr r0, =TDEV
    str r9, [r0, #TDEV_DATA]    @ stamped with the cycle it comes at
    ldr r0, =rounds
    mov r1, #3
    str r1, [r0]
    b .

@ Idles until the branch is rewritten, then goes back to `after` (in r9).
idle_code:
    b .
    mov r0, r0
    mov pc, r9
idle_end:

@ Rewrites the idle branch into `b IDLE_RAM + 8`, then the shared handler.
patch_irq:
    stmfd sp!, {r0, r1}
    ldr r0, =IDLE_RAM
    ldr r1, =0xEA000000
    str r1, [r0]
    ldmfd sp!, {r0, r1}
    b irq_handler

#include "loops_irq.inc"
