@ cpuCallUnmasked(fn): called from an IRQ handler (IRQ mode, IRQ masked) to run fn with
@ interrupts unmasked. An interrupt taken meanwhile overwrites LR_irq and SPSR_irq, so both are
@ kept on the IRQ stack, and fn runs in System mode, whose link register no interrupt touches.
@ fn runs on the System stack, below whatever the interrupted foreground had there; the foreground's
@ LR_sys is saved around the call.

        .syntax unified
        .arm
        .text
        .global cpuCallUnmasked
        .type   cpuCallUnmasked, %function
cpuCallUnmasked:
        mrs     r1, spsr
        mrs     r2, cpsr
        stmfd   sp!, {r1, r2, r4, lr}       @ SPSR, mask state, r4, return address
        orr     r3, r2, #0x1F               @ System mode (mode bits 0x1F) ...
        bic     r3, r3, #0xC0               @ ... with IRQ and FIQ unmasked
        msr     cpsr_c, r3
        mov     r4, sp                      @ keep the System stack 8-byte aligned for fn
        bic     sp, sp, #7
        stmfd   sp!, {r4, lr}               @ foreground SP and LR_sys
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r4, lr}
        mov     sp, r4
        mrs     r3, cpsr
        bic     r3, r3, #0x1F
        orr     r3, r3, #0xD2               @ back to IRQ mode, IRQ and FIQ masked
        msr     cpsr_c, r3
        ldmfd   sp!, {r1, r2, r4, lr}
        msr     spsr_cxsf, r1
        msr     cpsr_c, r2                  @ the mask state of the handler, as it was
        bx      lr
        .size   cpuCallUnmasked, . - cpuCallUnmasked
