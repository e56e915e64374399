@ A loop of known length: 1 (vector) + 1 + 100 x 2 instructions before `done`.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    mov r0, #100
loop:
    subs r0, r0, #1
    bne loop
    .global done
done:
    b done
spin:
    b spin
