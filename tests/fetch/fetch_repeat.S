# A routine whose instruction list comes back into a run already listed: a branch into the
# immediate of the 10-byte movabs that ends the main sweep starts an outside range there.
        .text
        .globl  rep_entry
        .type   rep_entry, @function
rep_entry:
        .byte   0x75, 0x03
        .byte   0x48, 0xb8
        .byte   0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
        ret
        nop
        nop
        nop
        .size   rep_entry, 4
        .globl  rep_after
        .type   rep_after, @function
rep_after:
        ret
        .size   rep_after, 1
        .section .note.GNU-stack,"",@progbits
