@ Instructions the ARM7TDMI does not have: ARMv5 and later encodings and coprocessor
@ accesses, each at a label v5_N. Every one must take the undefined-instruction entry; the
@ handler counts it, records LR and returns to the next instruction.
#include "common.inc"
    VECTORS reset, undef_handler, spin, spin, spin, spin, spin

    .text
reset:
    STACKS
    ldr r4, =0x00200800         @ a harmless address for the loads and stores
    ldr r1, =after_blx
    mov r9, #0                  @ set by code that must not run
    .arch armv5te
    .global v5_0, v5_1, v5_2, v5_3, v5_4, v5_5, v5_6, v5_7, v5_8, v5_9, v5_10, v5_11
v5_0:  blx r1                   @ BLX (register)
after_blx:
v5_1:  blx v5_target            @ BLX (immediate)
v5_2:  clz r0, r1
v5_3:  ldrd r2, [r4]
v5_4:  strd r2, [r4]
v5_5:  smulbb r0, r1, r2
v5_6:  smlabb r0, r1, r2, r3
v5_7:  qadd r0, r1, r2
v5_8:  pld [r4]
v5_9:  bkpt 0x12
v5_10: mrc p15, 0, r0, c0, c0, 0  @ the ID register of a core that has a CP15
v5_11: mcr p15, 0, r0, c7, c7, 0
    .arch armv4t
    .global done
done:
    b done
v5_target:
    mov r9, #1
    b done

undef_handler:
    ldr r0, =undef_count
    ldr r2, [r0]
    add r3, r0, #4
    str lr, [r3, r2, lsl #2]
    add r2, r2, #1
    str r2, [r0]
    movs pc, lr
spin:
    b spin

    .bss
    .global undef_count, undef_lr
undef_count: .space 4
undef_lr:    .space 64
