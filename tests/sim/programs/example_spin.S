@ The smallest program: reset vector to a loop that counts in r0.
    .section .vectors, "ax"
    .global _start
_start:
    ldr pc, =reset
    .rept 7
    b .
    .endr
    .text
reset:
    mov r0, #0
loop:
    add r0, r0, #1
    b loop
