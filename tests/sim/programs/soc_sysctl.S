@ Memory controller and reset controller seen from a program: the remap toggle, the peripheral
@ reset bringing boot memory back to 0, the processor reset, a reset without its key, and the
@ abort status of an access to unmapped memory. Entered by the test at test_* after `ready`.
    .equ MC_RCR,     0xFFFFFF00
    .equ MC_ASR,     0xFFFFFF04
    .equ MC_AASR,    0xFFFFFF08
    .equ RSTC_RCR,   0xFFFFFD00
    .equ AIC_IECR,   0xFFFFF120
    .equ PMC_PCER,   0xFFFFFC10

    .section .vectors, "ax"
    .global _start
_start:
    ldr pc, =reset
    b .
    b .
    b .
    ldr pc, =dabt_handler
    nop
    b .
    b .
    .ltorg

    .text
reset:
    msr cpsr_c, #0xD7
    ldr sp, =0x00210000
    msr cpsr_c, #0xDF
    ldr sp, =0x0020F000
    .global ready
ready:
    b ready

@ Records the word at 0 after each step: boot, remap, remap again, remap, peripheral reset.
    .global test_remap
test_remap:
    ldr r0, =ram_marker
    ldr r1, =0xCAFEF00D
    str r1, [r0]
    ldr r4, =results
    mov r5, #0
    ldr r6, =MC_RCR
    mov r7, #1
    ldr r0, [r5]
    str r0, [r4], #4
    str r7, [r6]
    ldr r0, [r5]
    str r0, [r4], #4
    str r7, [r6]
    ldr r0, [r5]
    str r0, [r4], #4
    str r7, [r6]
    ldr r0, [r5]
    str r0, [r4], #4
    ldr r0, =AIC_IECR           @ something for the peripheral reset to undo
    ldr r1, =0x00000206
    str r1, [r0]
    ldr r0, =PMC_PCER
    str r1, [r0]
    ldr r0, =RSTC_RCR
    ldr r1, =0xA5000004
    str r1, [r0]
    ldr r0, [r5]
    str r0, [r4], #4
    b done

    .global test_procrst
test_procrst:
    ldr r0, =RSTC_RCR
    ldr r1, =0xA5000005
    str r1, [r0]
    .global after_procrst
after_procrst:
    b after_procrst

    .global test_badkey
test_badkey:
    ldr r0, =RSTC_RCR
    ldr r1, =0x00000005
    str r1, [r0]
    b done

@ A word read from unmapped memory: the abort handler stores MC_ASR and MC_AASR.
    .global test_abort
test_abort:
    ldr r0, =0x00400000
    ldr r1, [r0]
    b done

dabt_handler:
    ldr r8, =MC_ASR
    ldr r9, [r8]
    ldr r10, =MC_AASR
    ldr r10, [r10]
    ldr r8, =results
    stmia r8, {r9, r10}
    subs pc, lr, #4

    .global done
done:
    b done

    .bss
    .global ram_marker, results
ram_marker: .space 4             @ first word of RAM: what 0 shows after the remap
results:    .space 32
