@ A program file that makes one report of each kind as it runs: an access to an unmodelled
@ register, a forbidden action (a reset command without its key), then a load from unmapped
@ memory (a fault, whose data abort returns past the load), ten milliseconds or so apart.
@ Then it spins.
    .equ UNMODELLED,  0xFFFA0000    @ nothing is modelled there
    .equ RSTC_CR,     0xFFFFFD00
    .equ UNMAPPED,    0x00500000
    .equ DELAY,       200000        @ loop passes between the reports

    .section .header, "a"
    .ascii "ZORBINARY"
    .byte 0, 0, 0
    .word _start                    @ the entry's offset in the file: 0x30
    .rept 8
    b .
    .endr

    .text
    .global _start
_start:
    @ The data abort vector (RAM is at address 0 after the hand-over) returns to the
    @ instruction after the faulting one.
    adr r1, abort_return
    ldr r2, [r1]
    mov r3, #0x10
    str r2, [r3]

    ldr r4, =UNMODELLED
    ldr r0, [r4]
    bl delay
    ldr r4, =RSTC_CR
    mov r0, #1                      @ PROCRST without the key 0xA5: refused
    str r0, [r4]
    bl delay
    ldr r4, =UNMAPPED
    ldr r0, [r4]
    b .

delay:
    ldr r0, =DELAY
1:  subs r0, r0, #1
    bne 1b
    bx lr

abort_return:
    subs pc, lr, #4
