@ Arithmetic that Thumb code has no instruction for, as small ARM routines with a Thumb entry
@ stub (bx pc: the ARM code right after it), so that Thumb callers need no veneer.
@
@ Unsigned 32-bit division for the compiler's calls: __aeabi_uidiv (quotient in r0) and
@ __aeabi_uidivmod (quotient in r0, remainder in r1) are the same routine. n in r0, d in r1.
@ Thumb callers enter through the two-instruction stub, the body is ARM (faster, no veneer).
@ The divisor is first aligned under the dividend, four bits at a time and then one, so that the
@ subtract loop runs once per quotient bit: about 145 cycles for a 13-bit quotient.
@ Division by zero returns n with remainder 0 (no hang, no exception).

        .syntax unified
        .text
        .align  2
        .global __aeabi_uidiv
        .global __aeabi_uidivmod
        .type   __aeabi_uidiv, %function
        .type   __aeabi_uidivmod, %function
        .thumb
        .thumb_func
__aeabi_uidiv:
        .thumb_func
__aeabi_uidivmod:
        bx      pc                  @ to the ARM code just below
        nop
        .arm
        cmp     r1, #0
        bxeq    lr
        mov     r3, #1              @ the quotient bit that matches the divisor's position
1:      cmp     r0, r1, lsl #4      @ shift by four while d x 16 fits (and does not overflow)
        tstcs   r1, #0xF0000000
        lsleq   r1, r1, #4
        lsleq   r3, r3, #4
        beq     1b
2:      cmp     r0, r1, lsl #1      @ then by one while d x 2 fits
        tstcs   r1, #0x80000000
        lsleq   r1, r1, #1
        lsleq   r3, r3, #1
        beq     2b
        mov     r2, #0
3:      cmp     r0, r1              @ one quotient bit per round, from the top
        subcs   r0, r0, r1
        orrcs   r2, r2, r3
        movs    r3, r3, lsr #1
        lsrne   r1, r1, #1
        bne     3b
        mov     r1, r0              @ the remainder
        mov     r0, r2
        bx      lr
        .size   __aeabi_uidiv, . - __aeabi_uidiv
        .size   __aeabi_uidivmod, . - __aeabi_uidivmod

@ cpuMulWide(a, b): the 64-bit product of two 32-bit values (r0 low, r1 high), in one UMULL.
        .align  2
        .global cpuMulWide
        .type   cpuMulWide, %function
        .thumb
        .thumb_func
cpuMulWide:
        bx      pc
        nop
        .arm
        mov     r2, r0              @ UMULL's operand register differs from both results
        umull   r0, r1, r2, r1
        bx      lr
        .size   cpuMulWide, . - cpuMulWide
