@ Image header, exception vectors and start-up: from the resident firmware's hand-over
@ (r0 = file address, r1 = file length) to c_startup.
@
@ The header is linked at 0x001FFFF0 so that file offset N is address 0x001FFFF0 + N; the image
@ proper starts at 0x00200000. Up to JumpToResetVector the code runs in place, wherever the
@ file lies, so it uses PC-relative branches only.

        .syntax unified
        .arm

        .equ    Mode_USR, 0x10
        .equ    Mode_FIQ, 0x11
        .equ    Mode_IRQ, 0x12
        .equ    Mode_SVC, 0x13
        .equ    Mode_ABT, 0x17
        .equ    Mode_UND, 0x1B
        .equ    Mode_SYS, 0x1F
        .equ    I_Bit, 0x80
        .equ    F_Bit, 0x40

        .equ    Top_Stack, 0x00210000
        .equ    FIQ_Stack_Size, 0x80
        .equ    IRQ_Stack_Size, 0x400
        .equ    SYS_Stack_Size, 0x400       @ nothing lies below the System stack

        .equ    RAM_Start, 0x00200000
        .equ    RSTC_RCR, 0xFFFFFD00
        .equ    ResetPeripheralsValue, 0xA5000004   @ key 0xA5, PERRST
        .equ    MC_BASE, 0xFFFFFF00
        .equ    MC_RCR_Offset, 0x00
        .equ    MC_RCR_RCB, 0x01

@ ---------------------------------------------------------------------------------------------
        .section .zor_header, "a"
        .global ZOR_Binary_Header
ZOR_Binary_Header:
        .ascii  "ZORBINARY"
        .byte   0, 0, 0
        .word   0x30                        @ entry offset: ZOR_Entry_Point - ZOR_Binary_Header

@ ---------------------------------------------------------------------------------------------
        .section .vectors, "ax"
        .global Vectors
Vectors:
        ldr     pc, Reset_Addr              @ reset
        b       .                           @ undefined instruction
        b       .                           @ software interrupt
        b       .                           @ prefetch abort
        b       .                           @ data abort
        mov     r0, r0                      @ reserved
        ldr     pc, [pc, #-0xF20]           @ IRQ: AIC_IVR once running at address 0
        ldr     pc, [pc, #-0xF20]           @ FIQ: AIC_FVR

        .global ZOR_Entry_Point
ZOR_Entry_Point:
        stmfd   sp!, {r0}
        mrs     r0, cpsr
        orr     r0, r0, #(I_Bit | F_Bit)
        msr     cpsr_fc, r0
        ldmfd   sp!, {r0}

        .global Copier
Copier:
        add     r1, r0, r1                  @ end of the file
        mov     r2, #RAM_Start              @ destination
        add     r0, r0, #16                 @ source: behind the header
        b       CopierCompare
        .global CopierLoop
CopierLoop:
        ldr     r3, [r0], #4
        str     r3, [r2], #4
        .global CopierCompare
CopierCompare:
        cmp     r0, r1
        blo     CopierLoop

        .global JumpToResetVector
JumpToResetVector:
        mov     pc, #RAM_Start              @ the copied reset vector
        .global Reset_Addr
Reset_Addr:
        .word   InitReset

@ From here on the code runs from RAM at its link addresses.
        .global InitReset
InitReset:
        ldr     r0, =Top_Stack
        msr     cpsr_c, #(Mode_FIQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size
        msr     cpsr_c, #(Mode_IRQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size
        msr     cpsr_c, #(Mode_SYS | I_Bit | F_Bit)
        mov     sp, r0

        ldr     r1, =__bss_start__
        ldr     r2, =__bss_end__
        mov     r3, #0
        .global LoopZI
LoopZI:
        cmp     r1, r2
        strlo   r3, [r1], #4
        blo     LoopZI

        .global ResetPeripherals
ResetPeripherals:
        ldr     r0, =RSTC_RCR
        ldr     r1, =ResetPeripheralsValue
        str     r1, [r0]
        mov     r0, r0
        mov     r0, r0
        mov     r0, r0
        ldr     r0, =MC_BASE                @ remap: RAM, and with it Vectors, at address 0
        mov     r1, #MC_RCR_RCB
        str     r1, [r0, #MC_RCR_Offset]

        .global JumpToC
JumpToC:
        ldr     lr, =exit
        ldr     r0, =c_startup
        bx      r0

        .global exit
exit:
        b       exit

        .ltorg
