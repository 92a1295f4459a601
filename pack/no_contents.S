// nestbox-pack carries no application of its own. It links the launcher's
// walk over contents streams for --extract, whose object also refers to the
// embedded contents; this empty section satisfies that reference and is
// never read.
        .section .rodata.nestbox_no_contents, "a"
        .balign 8
        .globl _nestbox_contents
_nestbox_contents:
        .quad 0
        .4byte 0
        .byte 0

        .section .note.GNU-stack, "", %progbits
