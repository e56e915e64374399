@ A two-block counted loop copied to RAM and run three times with IRQ enabled; before each run
@ the program stores a different step over the add of its second block, at the RAM address
@ (the block keeps its address and size, so only the code itself tells the change). Each run
@ leaves its counter and flags in `results`; the test raises interrupts while they run.
#include "common.inc"
    VECTORS reset, spin, spin, spin, spin, irq_handler, spin

    .equ LOOP_RAM, 0x00208000

    .text
reset:
    STACKS
    COPY_WORDS loop_code, LOOP_RAM, (loop_end - loop_code) / 4  @ the loop to RAM
    msr cpsr_c, #0x5F           @ System, IRQ enabled, FIQ masked
    ldr r8, =LOOP_RAM
    ldr r9, =results
    ldr r10, =steps
    mov r11, #0
2:  ldr r3, [r10, r11, lsl #2]  @ this run's step over the loop's add
    str r3, [r8, #(loop_step - loop_code)]
    mov r3, #0
    ldr r0, =30000
    mov lr, pc
    mov pc, r8
    add r12, r9, r11, lsl #3
    str r3, [r12]
    mrs lr, cpsr
    str lr, [r12, #4]
    add r11, r11, #1
    ldr r2, =rounds
    str r11, [r2]
    cmp r11, #3
    blo 2b
    b .

@ Counts r3 up to r0 by the step at loop_step.
loop_code:
3:  cmp r0, r3
    bxeq lr
    mov r0, r0
loop_step:
    add r3, r3, #1
    b 3b
loop_end:

steps:
    add r3, r3, #1
    add r3, r3, #3
    add r3, r3, #5

#include "loops_irq.inc"
