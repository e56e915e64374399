@ The cost of interrupts alone: the PIT interrupts 11,400 times a second (as often as the
@ firmware's coprocessor link does) and the handler only acknowledges it (the AIC_IVR read of
@ the vector, a PIT_PIVR read, an AIC_EOICR write); the foreground waits in `b .`. Linked at 0:
@ it runs from flash, which shows at 0 after power-on.
    .equ AIC,       0xFFFFF000
    .equ AIC_SMR1,  0x004
    .equ AIC_SVR1,  0x084
    .equ AIC_IECR,  0x120
    .equ AIC_EOICR, 0x130
    .equ PIT,       0xFFFFFD30
    .equ PIT_PIVR,  0x008
    @ MCK 48,054,857 Hz / 16 / (PIV + 1) = 11,400 Hz; enabled, interrupt enabled
    .equ PIT_MODE,  (263 - 1) | (1 << 24) | (1 << 25)

    .text
    .global _start
_start:
    b reset
    b .
    b .
    b .
    b .
    nop
    ldr pc, [pc, #-0xF20]       @ the vector from AIC_IVR
    b .

reset:
    msr cpsr_c, #0xD2           @ IRQ mode, interrupts masked
    ldr sp, =0x00210000
    msr cpsr_c, #0xDF           @ System mode
    ldr sp, =0x0020F000
    ldr r0, =AIC
    ldr r1, =handler
    str r1, [r0, #AIC_SVR1]
    mov r1, #1                  @ priority 1, level sensitive
    str r1, [r0, #AIC_SMR1]
    mov r1, #2                  @ source 1: the system controller (PIT)
    str r1, [r0, #AIC_IECR]
    ldr r0, =PIT
    ldr r1, =PIT_MODE
    str r1, [r0]
    msr cpsr_c, #0x5F           @ System mode, IRQ enabled
    .global idle
idle:
    b idle

handler:
    sub lr, lr, #4
    stmfd sp!, {r0, r1, lr}
    ldr r0, =PIT
    ldr r1, [r0, #PIT_PIVR]     @ acknowledges the PIT
    ldr r0, =AIC
    str r0, [r0, #AIC_EOICR]
    ldmfd sp!, {r0, r1, pc}^
    .ltorg
