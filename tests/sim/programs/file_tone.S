@ A program file that plays a 1 kHz square wave on the speaker for as long as it runs: the
@ SSC's transmitter at MCK / (2 x 751) bits per second (MCK as the hand-over leaves it,
@ 48.054857 MHz: 31993 bits a second), each 32-bit word half ones, half zeros.
    .equ PMC_PCER,   0xFFFFFC10
    .equ ID_SSC,     8
    .equ PIO_PDR,    0xFFFFF404
    .equ TD_PIN,     17
    .equ SSC_BASE,   0xFFFD4000
    .equ SSC_CR,     0x00
    .equ SSC_CMR,    0x04
    .equ SSC_TCMR,   0x18
    .equ SSC_TFMR,   0x1C
    .equ SSC_THR,    0x24
    .equ SSC_SR,     0x40
    .equ CR_TXEN,    1 << 8
    .equ CR_SWRST,   1 << 15
    .equ TCMR_CONTINUOUS_DIVIDED, 0x4   @ divided clock, continuous output, start at once
    .equ TFMR_WORDS, 31 | (1 << 7)      @ 32-bit words, MSB first, TD low between words
    .equ DIV,        751
    .equ TXRDY,      1

    .section .header, "a"
    .ascii "ZORBINARY"
    .byte 0, 0, 0
    .word _start
    .rept 8
    b .
    .endr

    .text
    .global _start
_start:
    ldr r0, =PMC_PCER
    mov r1, #1 << ID_SSC
    str r1, [r0]
    ldr r0, =PIO_PDR
    mov r1, #1 << TD_PIN
    str r1, [r0]
    ldr r4, =SSC_BASE
    mov r1, #CR_SWRST
    str r1, [r4, #SSC_CR]
    mov r1, #TCMR_CONTINUOUS_DIVIDED
    str r1, [r4, #SSC_TCMR]
    ldr r1, =TFMR_WORDS
    str r1, [r4, #SSC_TFMR]
    ldr r1, =DIV
    str r1, [r4, #SSC_CMR]
    mov r1, #CR_TXEN
    str r1, [r4, #SSC_CR]
    ldr r2, =0xFFFF0000             @ one period of the square wave
next:
    ldr r1, [r4, #SSC_SR]
    tst r1, #TXRDY
    beq next
    str r2, [r4, #SSC_THR]
    b next
