@ Peripheral accesses of every shape, twice over: named and unnamed registers, a hole in
@ peripheral space, LDM, a byte access.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r1, =TDEV
    ldr r9, =0xFFF10000
    mov r3, #7
    mov r10, #2
    .global a_named1, a_named2, a_unm_read, a_unm_write, a_ldm, a_nodev, a_byte
loop_top:
a_named1:    ldr r0, [r1, #TDEV_DATA]
a_named2:    ldr r2, [r1, #TDEV_DATA]
a_unm_read:  ldr r4, [r1, #0x40]
a_unm_write: str r3, [r1, #0x44]
a_ldm:       ldmia r1, {r5-r7}
a_nodev:     str r3, [r9, #0x20]
a_byte:      ldrb r8, [r1, #(TDEV_DATA + 1)]
    subs r10, r10, #1
    bne loop_top
    .global done
done:
    b done
spin:
    b spin
