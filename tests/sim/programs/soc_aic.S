@ Interrupt controller on the brick: priority order, ties, nesting under the lowest priority,
@ the spurious vector, ISCR on edge and level sources. Each test_* routine is entered by the
@ test with PC set to it (after `ready`), runs with IRQ unmasked and ends at `done`.
@ Handlers append to `irq_log` (count in `irq_count`).
#include "common.inc"
    .equ AIC,        0xFFFFF000
    .equ AIC_SVR,    0x080
    .equ AIC_IVR,    0x100
    .equ AIC_ISR,    0x108
    .equ AIC_IPR,    0x10C
    .equ AIC_IECR,   0x120
    .equ AIC_ISCR,   0x12C
    .equ AIC_EOICR,  0x130
    .equ AIC_SPU,    0x134
    .equ EDGE,       0x20        @ SRCTYPE 1: rising edge inside, falling edge outside

    AIC_VECTORS reset

    .text
reset:
    STACKS
    ldr r0, =AIC
    ldr r1, =spurious_handler
    str r1, [r0, #AIC_SPU]
    .global ready
ready:
    b ready

@ Installs source \n with SMR \smr and handler \h; r0 = AIC base.
    .macro INSTALL n, smr, h
    mov r1, #\smr
    str r1, [r0, #(4 * \n)]
    ldr r1, =\h
    str r1, [r0, #(AIC_SVR + 4 * \n)]
    ldr r1, =(1 << \n)
    str r1, [r0, #AIC_IECR]
    .endm

@ Appends \reg to the log; uses r10-r12.
    .macro LOG reg
    ldr r10, =irq_count
    ldr r11, [r10]
    ldr r12, =irq_log
    str \reg, [r12, r11, lsl #2]
    add r11, r11, #1
    str r11, [r10]
    .endm

@ A handler that does not nest: logs its source number.
    .macro HANDLER n
handler_\n:
    sub lr, lr, #4
    stmfd sp!, {r0, r10-r12, lr}
    mov r0, #\n
    LOG r0
    ldr r0, =AIC
    str r0, [r0, #AIC_EOICR]
    ldmfd sp!, {r0, r10-r12, pc}^
    .endm

    HANDLER 1
    HANDLER 2
    HANDLER 5
    HANDLER 6
    HANDLER 8
    HANDLER 9
    HANDLER 31

spurious_handler:
    stmfd sp!, {r0, r10-r12}
    mvn r0, #0
    LOG r0
    ldr r0, =AIC
    str r0, [r0, #AIC_EOICR]
    ldmfd sp!, {r0, r10-r12}
    subs pc, lr, #4

@ Five sources pending at once: 8 (prio 5), 2 and 9 (prio 3), 1 (prio 1), 31 (prio 0).
    .global test_priority
test_priority:
    ldr r0, =AIC
    INSTALL 9, (EDGE | 3), handler_9
    INSTALL 31, (EDGE | 0), handler_31
    INSTALL 1, (EDGE | 1), handler_1
    INSTALL 8, (EDGE | 5), handler_8
    INSTALL 2, (EDGE | 3), handler_2
    ldr r1, =((1 << 1) | (1 << 2) | (1 << 8) | (1 << 9) | (1 << 31))
    str r1, [r0, #AIC_ISCR]
    msr cpsr_c, #0x1F
    b done

@ Source 31's handler unmasks IRQ and sets 8 and 1 pending: both are served inside it, 8 first;
@ then it logs AIC_ISR + 100 (its own source again once their EOICRs have popped).
    .global test_nesting
test_nesting:
    ldr r0, =AIC
    INSTALL 31, (EDGE | 0), nesting_handler
    INSTALL 1, (EDGE | 1), handler_1
    INSTALL 8, (EDGE | 5), handler_8
    ldr r1, =(1 << 31)
    str r1, [r0, #AIC_ISCR]
    msr cpsr_c, #0x1F
    b done

nesting_handler:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r10-r12, lr}
    mrs r0, spsr
    stmfd sp!, {r0}
    msr cpsr_c, #0x1F           @ System mode, IRQ unmasked
    stmfd sp!, {lr}
    mov r0, #31
    LOG r0
    ldr r0, =AIC
    ldr r1, =((1 << 8) | (1 << 1))
    str r1, [r0, #AIC_ISCR]
    b 1f                        @ the core takes the IRQ right after the store, before this
1:  nop
    ldr r1, [r0, #AIC_ISR]
    add r1, r1, #100
    LOG r1
    ldmfd sp!, {lr}
    msr cpsr_c, #0xD2           @ back to IRQ mode, masked
    ldmfd sp!, {r0}
    msr spsr_cxsf, r0
    ldr r0, =AIC
    str r0, [r0, #AIC_EOICR]
    ldmfd sp!, {r0-r3, r10-r12, pc}^

@ Reads IVR with nothing pending; stores what it returned and what ISR says.
    .global test_spurious
test_spurious:
    ldr r0, =AIC
    ldr r1, [r0, #AIC_IVR]
    ldr r2, =result
    str r1, [r2]
    str r0, [r0, #AIC_EOICR]
    b done

@ ISCR on an edge source (6) and a level source (5): only 6 becomes pending and is served.
    .global test_iscr_level
test_iscr_level:
    ldr r0, =AIC
    INSTALL 5, 2, handler_5
    INSTALL 6, (EDGE | 2), handler_6
    ldr r1, =((1 << 5) | (1 << 6))
    str r1, [r0, #AIC_ISCR]
    ldr r1, [r0, #AIC_IPR]
    ldr r2, =result
    str r1, [r2]
    msr cpsr_c, #0x1F
    b done

    .global done
done:
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    .global finished
finished:
    b finished

    .bss
    .global irq_count, irq_log, result
irq_count:  .space 4
irq_log:    .space 64
result:     .space 4
