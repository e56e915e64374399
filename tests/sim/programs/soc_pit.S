@ The PIT seen from a program: the first period after enabling, then PICNT counting the
@ periods the program let pass, cleared by the PIVR read.
#include "common.inc"
    .equ PIT,        0xFFFFFD30
    .equ PIT_MR,     0x0
    .equ PIT_SR,     0x4
    .equ PIT_PIVR,   0x8
    .equ PIT_PIIR,   0xC
    .equ PIV,        99          @ period (PIV + 1) x 16 = 1600 MCK cycles

    AIC_VECTORS reset

    .text
reset:
    ldr r4, =PIT
    ldr r0, =((1 << 24) | PIV)
    str r0, [r4, #PIT_MR]
    .global pit_started
pit_started:
    ldr r0, [r4, #PIT_PIVR]
wait_first:
    ldr r0, [r4, #PIT_SR]
    tst r0, #1
    beq wait_first
    .global pit_first
pit_first:
wait_three:
    ldr r0, [r4, #PIT_PIIR]
    mov r0, r0, lsr #20
    cmp r0, #3
    blo wait_three
    ldr r1, [r4, #PIT_PIVR]
    ldr r2, [r4, #PIT_PIIR]
    ldr r3, [r4, #PIT_SR]
    ldr r5, =result
    stmia r5, {r1-r3}
    .global done
done:
    b done

    .bss
    .global result
result:     .space 12            @ PIVR, PIIR and SR after the three periods
