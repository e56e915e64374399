@ A register write that ends the run (as a processor reset does): it must happen once, and the
@ run stops at the next block boundary.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    ldr r1, =TDEV
    mov r0, #1
    str r0, [r1, #TDEV_STOP]
    mov r2, #2
    b after_stop
    .global after_stop
after_stop:
    add r3, r3, #1
    b after_stop
spin:
    b spin
