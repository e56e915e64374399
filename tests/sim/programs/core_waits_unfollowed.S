@ Flash wait states of data reads whose address the block's scan cannot follow: a byte, a
@ signed byte, a halfword and a word loaded from flash, each through a pointer just read from
@ a peripheral register. The test measures the cycles between the labels.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r3, =TDEV
    ldr r0, =table
    str r0, [r3, #TDEV_DATA]
    b 1f
1:
    .global n_loads, n_loads_end
n_loads:
    ldr r1, [r3, #TDEV_DATA]
    ldrb r2, [r1, #1]
    ldr r1, [r3, #TDEV_DATA]
    ldrsb r5, [r1, #3]
    ldr r1, [r3, #TDEV_DATA]
    ldrh r4, [r1, #2]
    ldr r1, [r3, #TDEV_DATA]
    ldr r6, [r1, #4]
n_loads_end:
    b done

table:
    .word 0x84030201, 0x08070605
    DONE_SPIN
