@ A program file that waits about 50 ms (the slow clock after a peripheral reset would make
@ that long; at the hand-over's MCK it is some 2.4 million loop passes), then resets the
@ processor through RSTC_RCR: the run ends.
#include "zor_common.inc"
    ZOR_PROGRAM
    .text
    .global main
main:
    ldr r0, =800000
1:  subs r0, r0, #1
    bne 1b
    .global reset_now
reset_now:
    ldr r1, =0xFFFFFD00      @ RSTC_RCR
    ldr r2, =0xA5000001      @ key, PROCRST
    str r2, [r1]
    b .
