@ The firmware's division and wide multiply routines, with ARM wrappers that return the second
@ result word (the remainder, the product's high word) in r0 for Machine::call.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    .global idle
idle:
    b idle

    .global remainder           @ n % d through __aeabi_uidivmod's Thumb entry
remainder:
    stmfd sp!, {lr}
    ldr r2, =__aeabi_uidivmod
    mov lr, pc
    bx r2
    mov r0, r1
    ldmfd sp!, {pc}

    .global product_high        @ the high word of cpuMulWide(a, b)
product_high:
    stmfd sp!, {lr}
    ldr r2, =cpuMulWide
    mov lr, pc
    bx r2
    mov r0, r1
    ldmfd sp!, {pc}
    .ltorg

spin:
    b spin

#include "../../../firmware/hw/target/arith.S"
