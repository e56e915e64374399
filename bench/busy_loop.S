@ The benchmark's busy loop: one store, a count down, a branch back, then a semihosting exit
@ (qemu-system-arm ends there; zorsim stops at `loop_done`). Position independent: the store
@ goes to the page after the code.
    .text
    .global _start
_start:
    adr r0, _start
    add r0, r0, #0x1000
    ldr r2, count
    mov r1, #0
loop:
    str r1, [r0]
    subs r2, r2, #1
    bne loop
loop_done:
    mov r0, #0x18
    ldr r1, exit_code
    svc 0x123456
    b .
count:     .word 400000000
exit_code: .word 0x20026
