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
    .global w_data, w_data_end
    ldr r1, =loop_code          @ data reads: from flash, then the same from RAM
    ldr r3, =RAM_CODE
w_data:
    ldr r2, [r1], #4            @ a word through a register, post-indexed
    ldrb r2, [r1, #1]           @ a byte
    ldmia r1, {r4, r5}          @ two words
    ldr r6, [r3]                @ RAM: no wait
w_data_end:
done:
    b done

loop_code:                      @ position-independent: mov, subs, bne, bx r11
    mov r0, #50
2:  subs r0, r0, #1
    bne 2b
    bx r11
spin:
    b spin
