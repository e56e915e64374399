@ Flash wait states: the same counted loop runs from flash and, copied, from RAM. Each pass
@ is a SUBS and a BNE; the breakpoints the test sets are at the labels.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .equ RAM_CODE, 0x00208000

    .text
reset:
    STACKS
    ldr r0, =loop_code          @ copy the loop to RAM
    ldr r1, =RAM_CODE
    ldmia r0, {r2-r5}
    stmia r1, {r2-r5}
    .global w_flash, w_flash_end, w_ram_end, done
w_flash:
    mov r0, #50
1:  subs r0, r0, #1
    bne 1b
w_flash_end:
    ldr r11, =w_ram_end
    ldr r12, =RAM_CODE
    bx r12
w_ram_end:
done:
    b done

loop_code:                      @ position-independent: mov, subs, bne, bx r11
    mov r0, #50
2:  subs r0, r0, #1
    bne 2b
    bx r11
spin:
    b spin
