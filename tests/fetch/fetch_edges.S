# The last routine of each code section: no routine follows it in its section, so its outside
# ranges stop only at the range's end, the section's end or the text segment's end. Four code
# sections, laid out one after the other in the text segment, in this order.
        .text

# Its symbol runs on into the next section, where a branch goes to another routine's entry:
# that is the other routine's code, not this one's.
        .globl  over_end
        .type   over_end, @function
over_end:
        test    %edi, %edi
        je      other_entry
        ret
.Lover_end_end:
        .size   over_end, .Lover_end_end - over_end + 16

        .section .fetchtwo, "ax", @progbits
        .globl  other_entry
        .type   other_entry, @function
other_entry:
        mov     $1, %eax
        ret
        .size   other_entry, 6

# A branch past the return to code that runs to the end of the section: the range stops there,
# though the next section's code follows.
        .globl  tail_runs
        .type   tail_runs, @function
tail_runs:
        test    %edi, %edi
        jne     .Ltail_runs_tail
        ret
        .size   tail_runs, 5
.Ltail_runs_tail:
        nop
        nop

        .section .fetchthree, "ax", @progbits
        .globl  three_first
        .type   three_first, @function
three_first:
        mov     $2, %eax
        ret
        .size   three_first, 6

# The sweep ends on an instruction that falls through: the rest of the range is decoded up to
# its end, which is the section's end.
        .globl  fall_last
        .type   fall_last, @function
fall_last:
        mov     $1, %eax
        .size   fall_last, 5
        add     $2, %eax
        nop

        .section .fetchfour, "ax", @progbits
# The same branch as in tail_runs, in the section that ends the text segment.
        .globl  seg_last
        .type   seg_last, @function
seg_last:
        test    %edi, %edi
        jne     .Lseg_last_tail
        ret
        .size   seg_last, 5
.Lseg_last_tail:
        nop
        nop
        .section .note.GNU-stack,"",@progbits
