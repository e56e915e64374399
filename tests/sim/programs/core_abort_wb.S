@ The base-updated abort model: loads and stores with write-back to unmapped addresses abort
@ and leave their base written back; one without write-back leaves it alone. The data abort
@ handler counts and returns to the next instruction.
#include "common.inc"
    VECTORS reset, spin, spin, spin, dabt_handler, spin, spin

    .text
reset:
    STACKS
    ldr r5, =0x30000000
    mov r6, r5
    ldr r8, =0x30000100
    ldr r9, =0x30000200
    ldr r10, =0x30000300
    ldr r4, =0x30000400
    mov r3, #12
    .global w_pre, w_post, w_ldm, w_stm, w_reg, w_none, done
w_pre:  ldr r0, [r5, #4]!
w_post: ldr r0, [r6], #8
w_ldm:  ldmia r8!, {r0-r2}
w_stm:  stmdb r9!, {r0, r1}
w_reg:  str r0, [r4, r3]!
w_none: ldr r0, [r10, #4]
done:
    b done

dabt_handler:
    ldr r12, =abort_count
    ldr r11, [r12]
    add r11, r11, #1
    str r11, [r12]
    subs pc, lr, #4
spin:
    b spin

    .bss
    .global abort_count
abort_count: .space 4
