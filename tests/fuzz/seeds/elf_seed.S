@ Source of the ELF fuzz target's seed (corpus/elf/seed.elf): a flash segment with code, a RAM
@ segment with the screen font, zero-filled data, function, object, local, Thumb and absolute
@ symbols. Rebuilt by hand when the reader learns something new:
@   arm-none-eabi-gcc -mcpu=arm7tdmi -nostdlib -nostartfiles -Wl,-Ttext=0x00100000 \
@     -Wl,-Tdata=0x00200000 -Wl,-z,max-page-size=16 -o seed.elf elf_seed.S
    .text
    .global _start
    .type _start, %function
_start:
    ldr r0, =font_data
    bl helper
    b .
    .size _start, . - _start

    .type helper, %function
helper:
    bx lr
    .size helper, . - helper

    .thumb
    .global thumb_helper
    .type thumb_helper, %function
    .thumb_func
thumb_helper:
    bx lr
    .size thumb_helper, . - thumb_helper
    .arm

label_without_size:
    .word 0x12345678

    .data
    .global font_data
    .type font_data, %object
font_data:
    .rept 96
    .byte 0x00, 0x3E, 0x41, 0x41, 0x3E
    .endr
    .size font_data, . - font_data

    .bss
    .global counter
    .type counter, %object
counter:
    .space 64
    .size counter, 64

    .global stack_top
    .set stack_top, 0x00210000
