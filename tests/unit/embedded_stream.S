// A small contents section for the unit tests, laid out like a deliverable's:
// the stream's length, four zero bytes, the stream (at an address that is 4
// modulo 8) and the entry name right behind its last byte.
        .section .rodata.nestbox_unit_contents, "a"
        .balign 8
        .globl _nestbox_contents
_nestbox_contents:
        .quad stream_end - stream_start
        .4byte 0
stream_start:
        // directory "." with mode 0755
        .byte 0x01, 0x00, 0x00, 0x00, 0x2e, 0x01, 0xed, 0x01, 0x00, 0x00
        // file "probe" in "." with mode 0644 and six bytes of data
        .long 5
        .ascii "probe"
        .byte 0
        .long 1
        .ascii "."
        .quad 6
        .long 0644
        .ascii "hello\n"
stream_end:
        .asciz "probe"

        .section .note.GNU-stack, "", %progbits
