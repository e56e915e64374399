@ Byte and halfword stores to a 32-bit peripheral register drive every byte lane; an
@ unaligned word load reads the aligned register, rotated.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r1, =TDEV
    mov r0, #0x01
    .global l_strb, l_strh, l_strb3, l_unaligned, l_unaligned_str, done
l_strb:  strb r0, [r1, #TDEV_DATA]
    ldr r2, [r1, #TDEV_DATA]
    ldr r0, =0xABCD
l_strh:  strh r0, [r1, #(TDEV_DATA + 2)]
    ldr r3, [r1, #TDEV_DATA]
    mov r0, #0x5A
l_strb3: strb r0, [r1, #(TDEV_DATA + 3)]
    ldr r4, [r1, #TDEV_DATA]
    ldr r0, =0x11223344
    str r0, [r1, #TDEV_DATA]
l_unaligned: ldr r5, [r1, #(TDEV_DATA + 1)]
    ldr r0, =0xCAFEF00D
l_unaligned_str: str r0, [r1, #(TDEV_DATA + 2)]
    ldr r6, [r1, #TDEV_DATA]
done:
    b done
spin:
    b spin
