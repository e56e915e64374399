@ For the debugger tests: a loop in System mode with IRQ enabled that counts in RAM, reads a
@ word, calls a subroutine and makes a SWI; the IRQ handler counts the interrupts the test
@ raises through the test device.
#include "common.inc"
    VECTORS reset, spin, swi_handler, spin, spin, irq_handler, spin

    .text
reset:
    STACKS
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    ldr r4, =counter
    ldr r5, =flag
    mov r6, #0
    .global main_loop
main_loop:
    add r6, r6, #1
    .global store_counter
store_counter:
    str r6, [r4]
    .global after_store
after_store:
    ldr r7, [r5]
    bl sub
    .global before_swi
before_swi:
    swi 0x12
    b main_loop

sub:
    add r8, r8, #3
    .global sub_ret
sub_ret:
    bx lr

    .global swi_handler
swi_handler:
    movs pc, lr

    .global irq_handler
irq_handler:
    stmfd sp!, {r0-r2}
    ldr r0, =irq_count
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    ldr r2, =TDEV
    str r1, [r2, #TDEV_ACK]
    ldmfd sp!, {r0-r2}
    subs pc, lr, #4

spin:
    b spin

    .bss
    .global counter, flag, irq_count
counter:    .space 4
flag:       .space 4
irq_count:  .space 4
