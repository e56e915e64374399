@ System controller seen from a program: the remap toggle, the peripheral reset bringing boot
@ memory back to 0, the processor reset, a reset without its key, the abort status of an access
@ to unmapped memory and the clock start-up. Entered by the test at test_* after `ready`.
#include "common.inc"
    .equ MC_RCR,     0xFFFFFF00
    .equ MC_ASR,     0xFFFFFF04
    .equ MC_AASR,    0xFFFFFF08
    .equ RSTC_RCR,   0xFFFFFD00
    .equ AIC_IECR,   0xFFFFF120
    .equ PMC_PCER,   0xFFFFFC10

    AIC_VECTORS reset, dabt_handler

    .text
reset:
    STACKS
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

@ The clock start-up: oscillator, PLL, then MCK = PLL / 2 in two MCKR writes. Each wait loop
@ counts the PMC_SR reads it made into `polls`.
    .equ PMC_SR,     0xFFFFFC68
    .macro WAIT bit, slot
    mov r2, #0
1:  ldr r0, [r4]
    add r2, r2, #1
    tst r0, #\bit
    beq 1b
    str r2, [r5, #(4 * \slot)]
    .endm

    .global test_clocks
test_clocks:
    ldr r4, =PMC_SR
    ldr r5, =polls
    ldr r6, =0xFFFFFC00
    ldr r0, =0x00320000
    ldr r1, =0xFFFFFF60
    str r0, [r1]                @ MC_FMR
    ldr r0, =0x00000601
    str r0, [r6, #0x20]         @ CKGR_MOR
    WAIT 1, 0
    ldr r0, =0x10481C0E
    str r0, [r6, #0x2C]         @ CKGR_PLLR
    WAIT 4, 1
    WAIT 8, 2
    mov r0, #4
    str r0, [r6, #0x30]         @ PMC_MCKR: slow clock / 2
    WAIT 8, 3
    mov r0, #7
    str r0, [r6, #0x30]         @ PMC_MCKR: PLL / 2
    WAIT 8, 4
    b done

    .global done
done:
    b done

    .bss
    .global ram_marker, results, polls
ram_marker: .space 4             @ first word of RAM: what 0 shows after the remap
results:    .space 32
polls:      .space 20            @ MOSCS, LOCK, MCKRDY, MCKRDY, MCKRDY
