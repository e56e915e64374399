@ Conditional loads and stores that do not execute make no access: a skipped STRNE before a
@ real STR to the same register, a skipped LDRNE before a real LDR, and a skipped LDRNE of an
@ unmapped address before a real load of another unmapped one (one abort, at the real load).
#include "common.inc"
    VECTORS reset, spin, spin, spin, dabt_handler, spin, spin

    .text
reset:
    STACKS
    ldr r1, =TDEV
    ldr r5, =0x30000000
    mov r0, #5
    cmp r0, #5                  @ Z set: every NE below is skipped
    .global c_skip_str, c_str, c_skip_ldr, c_ldr, c_skip_abt, c_abt, done
c_skip_str: strne r0, [r1, #TDEV_DATA]
c_str:      str r0, [r1, #TDEV_DATA]
c_skip_ldr: ldrne r2, [r1, #TDEV_DATA]
c_ldr:      ldr r3, [r1, #TDEV_DATA]
c_skip_abt: ldrne r2, [r5]
c_abt:      ldr r3, [r5, #4]
done:
    b done

dabt_handler:
    ldr r12, =abort_count
    ldr r11, [r12]
    add r11, r11, #1
    str r11, [r12]
    subs pc, lr, #4
spin:
    b spin

    .bss
    .global abort_count
abort_count: .space 4
