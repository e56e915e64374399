@ The remap: a load from 0 before and after the test device's remap register is written, in
@ one block, and an SWI through the flash vector before and the RAM vector after.
#include "common.inc"
    VECTORS reset, spin, swi_flash, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r6, =0x00200000         @ a small vector table in RAM
    ldr r5, =0x5A5A0001
    str r5, [r6]
    ldr r5, =0xE59FF000         @ at 0x08: ldr pc, [pc, #0], loading the word at 0x10
    str r5, [r6, #8]
    ldr r5, =swi_ram
    str r5, [r6, #0x10]
    swi 0
    mov r2, #0
    ldr r1, =TDEV
    mov r3, #1
    ldr r0, [r2]
    str r3, [r1, #TDEV_REMAP]
    ldr r4, [r2]
    swi 0
    .global done
done:
    b done

swi_flash:
    mov r8, #0x55
    movs pc, lr
swi_ram:
    mov r9, #0xAA
    movs pc, lr
spin:
    b spin
