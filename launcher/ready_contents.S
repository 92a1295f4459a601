// The contents section of the ready launcher: an empty stream and an empty
// entry name. nestbox-pack writes a deliverable by growing this section
// over the contents it appends to a copy of the launcher. The section must
// be the launcher's last loaded bytes, in a read-only segment of its own
// (contents_last.ld), and starts on a page boundary, so that the appended
// stream lies CONTENTS_HEADER_SIZE bytes past a 4 KiB boundary of the file.
        .section .nestbox, "a", @progbits
        .balign 4096
        .globl _nestbox_contents
        .type _nestbox_contents, @object
_nestbox_contents:
        .quad 0
        .4byte 0
        .byte 0
        .size _nestbox_contents, . - _nestbox_contents

        .section .note.GNU-stack, "", %progbits
