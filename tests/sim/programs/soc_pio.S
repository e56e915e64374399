@ PIOA input change interrupt: PA15 (pull-up off, change interrupt on) and PA9 (change
@ recorded, interrupt off). The handler logs PIO_ISR and PIO_PDSR pairs; the test drives pins.
#include "common.inc"
    .equ AIC,        0xFFFFF000
    .equ AIC_SVR,    0x080
    .equ AIC_IECR,   0x120
    .equ AIC_EOICR,  0x130
    .equ PMC_PCER,   0xFFFFFC10
    .equ PIOA,       0xFFFFF400
    .equ PIO_PER,    0x00
    .equ PIO_ODR,    0x14
    .equ PIO_PDSR,   0x3C
    .equ PIO_IER,    0x40
    .equ PIO_ISR,    0x4C
    .equ PIO_PUDR,   0x60
    .equ PINS,       ((1 << 15) | (1 << 9))

    AIC_VECTORS reset

    .text
reset:
    STACKS
    ldr r0, =PMC_PCER
    mov r1, #(1 << 2)
    str r1, [r0]
    ldr r0, =PIOA
    ldr r1, =PINS
    str r1, [r0, #PIO_PUDR]
    str r1, [r0, #PIO_PER]
    str r1, [r0, #PIO_ODR]
    ldr r1, [r0, #PIO_ISR]
    ldr r1, =(1 << 15)
    str r1, [r0, #PIO_IER]
    ldr r0, =AIC
    mov r1, #3                  @ level, priority 3
    str r1, [r0, #(4 * 2)]
    ldr r1, =pio_handler
    str r1, [r0, #(AIC_SVR + 4 * 2)]
    mov r1, #(1 << 2)
    str r1, [r0, #AIC_IECR]
    msr cpsr_c, #0x1F
    .global ready
ready:
    b ready

pio_handler:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, lr}
    ldr r0, =PIOA
    ldr r1, [r0, #PIO_ISR]
    ldr r2, [r0, #PIO_PDSR]
    ldr r0, =pio_count
    ldr r3, [r0]
    add r3, r3, #1
    str r3, [r0]
    ldr r0, =pio_log
    add r0, r0, r3, lsl #3
    stmdb r0, {r1, r2}          @ entry count-1: ISR, PDSR
    ldr r0, =AIC
    str r0, [r0, #AIC_EOICR]
    ldmfd sp!, {r0-r3, pc}^

    .bss
    .global pio_count, pio_log
pio_count:  .space 4
pio_log:    .space 128
