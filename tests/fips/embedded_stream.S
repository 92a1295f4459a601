// The contents section that the core refers to. The FIPS unit tests never
// read the stream: it holds the top directory alone.
        .section .rodata.nestbox_fips_unit_contents, "a"
        .balign 8
        .globl _nestbox_contents
_nestbox_contents:
        .quad stream_end - stream_start
        .4byte 0
stream_start:
        // directory "." with mode 0755
        .byte 0x01, 0x00, 0x00, 0x00, 0x2e, 0x01, 0xed, 0x01, 0x00, 0x00
stream_end:
        .asciz "show_config"

        .section .note.GNU-stack, "", %progbits
