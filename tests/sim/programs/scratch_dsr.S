@ Deferred routines and a foreground for the real firmware's dsrPost, placed in scratch RAM
@ beside the running firmware. The test fills in what only the firmware's ELF knows: the
@ address of `systick` (params+0) and of `dsrPost` (dsr_post), and which routine `record`
@ holds.
    .text
    .global _start
_start:

@ A routine that counts its runs: runs += 1.
    .global count_routine
count_routine:
    ldr r0, =params
    ldr r1, [r0, #8]
    add r1, r1, #1
    str r1, [r0, #8]
    bx lr

@ A routine long enough for ticks to cut into it: records systick, spins some 8 ms (at the
@ firmware's clock), records systick again, runs += 1.
    .equ SPIN_PASSES, 100000
    .global spin_routine
spin_routine:
    ldr r2, =params
    ldr r0, [r2]                @ &systick
    ldr r1, [r0]
    str r1, [r2, #4]            @ systick at start
    ldr r3, =SPIN_PASSES
1:  subs r3, r3, #1
    bne 1b
    ldr r1, [r0]
    str r1, [r2, #12]           @ systick at end
    ldr r1, [r2, #8]
    add r1, r1, #1
    str r1, [r2, #8]            @ runs += 1
    bx lr

@ Foreground code: masks FIQ alone (a mask state no handler runs with), posts `record` through
@ dsrPost, then stores its CPSR, how far SP moved and a callee-saved register into params,
@ and stops at foreground_done.
    .global foreground
foreground:
    mrs r0, cpsr
    orr r0, r0, #0x40           @ F
    msr cpsr_c, r0
    mov r4, sp
    mov r5, #0x5A
    ldr r0, =record
    ldr r1, dsr_post
    mov lr, pc
    bx r1
    mrs r0, cpsr
    ldr r2, =params
    str r0, [r2, #16]           @ CPSR after dsrPost returned
    sub r1, sp, r4
    str r1, [r2, #20]           @ how far SP moved
    str r5, [r2, #24]           @ r5 as it is now
    .global foreground_done
foreground_done:
    b foreground_done

    .global dsr_post
dsr_post:
    .word 0                     @ the firmware's dsrPost, filled in by the test
    .ltorg

    .data
    .balign 4
@ [0] &systick, [1] systick at start, [2] runs, [3] systick at end,
@ [4] foreground's CPSR, [5] SP moved, [6] r5.
    .global params
params:
    .space 7 * 4
@ A dsr_t: function, next, prev, in_use.
    .global record
record:
    .word 0, 0, 0, 0
