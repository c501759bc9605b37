# Routines whose code reaches beyond their symbols' sizes, laid out byte by byte (no alignment
# padding between them). Each case is followed by a one-byte routine that bounds its range.
        .text

# A conditional branch past the return into the routine's own range: the code after the
# return joins the routine as an outside range, and the size grows over it.
        .globl  fwd_past_ret
        .type   fwd_past_ret, @function
fwd_past_ret:
        test    %edi, %edi
        jne     .Lfwd_tail
        ret
.Lfwd_end:
        .size   fwd_past_ret, .Lfwd_end - fwd_past_ret
.Lfwd_tail:
        mov     $1, %eax
        ret
        .globl  after_fwd
        .type   after_fwd, @function
after_fwd:
        ret
        .size   after_fwd, 1

# Code reached only through another outside range; a byte that does not decode sits in each
# gap, so the size stays.
        .globl  via_outside
        .type   via_outside, @function
via_outside:
        test    %edi, %edi
        jne     .Lvia_a
        ret
.Lvia_end:
        .size   via_outside, .Lvia_end - via_outside
        .byte   0x06
.Lvia_a:
        cmp     $2, %edi
        je      .Lvia_b
        ret
        .byte   0x06
.Lvia_b:
        mov     $2, %eax
        ret
        .globl  after_via
        .type   after_via, @function
after_via:
        ret
        .size   after_via, 1

# A gap between the return and the outside range that decodes exactly: it joins the routine
# and the size covers everything.
        .globl  gap_close
        .type   gap_close, @function
gap_close:
        test    %edi, %edi
        jne     .Lgap_target
        ret
.Lgap_end:
        .size   gap_close, .Lgap_end - gap_close
        xor     %eax, %eax
        nop
.Lgap_target:
        mov     $3, %eax
        ret
        .globl  after_gap
        .type   after_gap, @function
after_gap:
        ret
        .size   after_gap, 1

# An outside range longer than the limit: decoding stops after its 3001st instruction.
        .globl  too_many
        .type   too_many, @function
too_many:
        test    %edi, %edi
        jne     .Lmany
        ret
.Lmany_end:
        .size   too_many, .Lmany_end - too_many
.Lmany:
        .rept   3100
        nop
        .endr
        ret
        .globl  after_many
        .type   after_many, @function
after_many:
        ret
        .size   after_many, 1

# A gap of exactly 3000 instructions before the outside range: they join the routine, but the
# size stays.
        .globl  gap_limit
        .type   gap_limit, @function
gap_limit:
        test    %edi, %edi
        jne     .Lgap_limit_target
        ret
.Lgap_limit_end:
        .size   gap_limit, .Lgap_limit_end - gap_limit
        .rept   3000
        nop
        .endr
.Lgap_limit_target:
        mov     $4, %eax
        ret
        .globl  after_gap_limit
        .type   after_gap_limit, @function
after_gap_limit:
        ret
        .size   after_gap_limit, 1

# The last instruction of fix_prev (a 10-byte movabs at +1) runs 7 bytes into fix_next.
        .globl  fix_prev
        .type   fix_prev, @function
fix_prev:
        nop
        .byte   0x48, 0xb8, 0x90
        .size   fix_prev, 20
        .globl  fix_next
        .type   fix_next, @function
fix_next:
        .byte   0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
        mov     $5, %eax
        ret
.Lfix_next_end:
        .size   fix_next, .Lfix_next_end - fix_next
        .globl  after_fix
        .type   after_fix, @function
after_fix:
        ret
        .size   after_fix, 1

# Size zero and mode "auto": the routine ends with its first return.
        .globl  ret_reduce
        .type   ret_reduce, @function
ret_reduce:
        mov     $7, %eax
        ret
        int3
        int3
        int3
        .size   ret_reduce, 0
        .globl  after_reduce
        .type   after_reduce, @function
after_reduce:
        ret
        .size   after_reduce, 1

# The sweep ends on an instruction that falls through while the symbol is smaller than the
# range: the code after it is decoded up to the end of the range.
        .globl  fall_through
        .type   fall_through, @function
fall_through:
        mov     $1, %eax
        .size   fall_through, 5
        add     $2, %eax
        ret
        .globl  after_fall
        .type   after_fall, @function
after_fall:
        ret
        .size   after_fall, 1

# A branch to the end of the routine's extent (the next routine's start) leaves the routine.
        .globl  jumps_out
        .type   jumps_out, @function
jumps_out:
        test    %edi, %edi
        je      after_out
        ret
        .size   jumps_out, 5
        .globl  after_out
        .type   after_out, @function
after_out:
        ret
        .size   after_out, 1

# Bytes that do not decode: the sweep resumes at the next multiple of 16.
        .p2align 4
        .globl  bad_head
        .type   bad_head, @function
bad_head:
        .byte   0x06
        .fill   15, 1, 0x90
        mov     $9, %eax
        ret
.Lbad_head_end:
        .size   bad_head, .Lbad_head_end - bad_head
        .p2align 4
        .globl  bad_mid
        .type   bad_mid, @function
bad_mid:
        .byte   0x90, 0x90, 0x90, 0x06
        .fill   12, 1, 0x90
        mov     $10, %eax
        ret
.Lbad_mid_end:
        .size   bad_mid, .Lbad_mid_end - bad_mid
        .p2align 4
        .globl  bad_twice
        .type   bad_twice, @function
bad_twice:
        .byte   0x90, 0x90, 0x06
        .fill   13, 1, 0x90
        .byte   0x90, 0x90, 0x06
        .fill   13, 1, 0x90
        mov     $11, %eax
        ret
.Lbad_twice_end:
        .size   bad_twice, .Lbad_twice_end - bad_twice
        .p2align 4
        .globl  bad_all
        .type   bad_all, @function
bad_all:
        .fill   16, 1, 0x06
        .size   bad_all, 16
        .globl  after_bad
        .type   after_bad, @function
after_bad:
        ret
        .size   after_bad, 1

# The size reduction after a return. Each routine but the last has a symbol of size 0, so mode
# "auto" applies; each is followed by a one-byte routine that bounds its range.

# A conditional branch to the byte right after the first return: no reduction there; the
# second return, before the padding, reduces the size.
        .globl  ret_tail_jump
        .type   ret_tail_jump, @function
ret_tail_jump:
        test    %edi, %edi
        je      .Ltail_jump_target
        ret
.Ltail_jump_target:
        mov     $1, %eax
        ret
        int3
        int3
        .size   ret_tail_jump, 0
        .globl  after_tail_jump
        .type   after_tail_jump, @function
after_tail_jump:
        ret
        .size   after_tail_jump, 1

# An indirect jump before the return: no reduction.
        .globl  ret_indirect
        .type   ret_indirect, @function
ret_indirect:
        test    %edi, %edi
        je      .Lindirect_ret
        jmp     *%rdi
.Lindirect_ret:
        ret
        int3
        int3
        .size   ret_indirect, 0
        .globl  after_indirect
        .type   after_indirect, @function
after_indirect:
        ret
        .size   after_indirect, 1

# A branch below the routine's start: no reduction.
        .globl  ret_low_target
        .type   ret_low_target, @function
ret_low_target:
        test    %edi, %edi
        je      after_indirect
        ret
        int3
        int3
        .size   ret_low_target, 0
        .globl  after_low_target
        .type   after_low_target, @function
after_low_target:
        ret
        .size   after_low_target, 1

# The return is the last byte of the range: there is nothing to cut, the size stays 0.
        .globl  ret_at_end
        .type   ret_at_end, @function
ret_at_end:
        mov     $1, %eax
        ret
        .size   ret_at_end, 0
        .globl  after_ret_at_end
        .type   after_ret_at_end, @function
after_ret_at_end:
        ret
        .size   after_ret_at_end, 1

# A call into the routine itself, before the return: the reduction depends on where the
# previous sweep stopped.
        .globl  ret_call_inside
        .type   ret_call_inside, @function
ret_call_inside:
        call    .Lcall_inside_target
.Lcall_inside_target:
        ret
        int3
        int3
        .size   ret_call_inside, 0
        .globl  after_call_inside
        .type   after_call_inside, @function
after_call_inside:
        ret
        .size   after_call_inside, 1

# A symbol with a size that covers padding after the return: only mode "always" reduces it.
        .globl  ret_sized
        .type   ret_sized, @function
ret_sized:
        mov     $1, %eax
        ret
        int3
        int3
        int3
        .size   ret_sized, 9
        .globl  after_sized
        .type   after_sized, @function
after_sized:
        ret
        .size   after_sized, 1

# The outside range .Ltwo_a branches back to .Ltwo_b, below it: only a second pass over the
# targets finds it. A byte that does not decode keeps the gap from filling it.
        .globl  two_pass
        .type   two_pass, @function
two_pass:
        test    %edi, %edi
        jne     .Ltwo_a
        ret
        .size   two_pass, 5
        .byte   0x06
.Ltwo_b:
        mov     $2, %eax
        ret
.Ltwo_a:
        cmp     $2, %edi
        je      .Ltwo_b
        ret
        .globl  after_two_pass
        .type   after_two_pass, @function
after_two_pass:
        ret
        .size   after_two_pass, 1

# The outside range lies beyond the routine's range (its symbol runs into exp_beyond_next):
# its bytes are the next routine's, and the size is not expanded over them.
        .globl  exp_beyond
        .type   exp_beyond, @function
exp_beyond:
        test    %edi, %edi
        jne     .Lexp_far
        ret
        nop
        .size   exp_beyond, 16
        .globl  exp_beyond_next
        .type   exp_beyond_next, @function
exp_beyond_next:
        nop
        nop
        nop
        nop
.Lexp_far:
        mov     $1, %eax
        ret
        .size   exp_beyond_next, 10
        .globl  after_exp_beyond
        .type   after_exp_beyond, @function
after_exp_beyond:
        ret
        .size   after_exp_beyond, 1

# A branch to a byte that does not decode records no target: the gap before it stays out of
# the routine, and the size stays.
        .globl  bad_target
        .type   bad_target, @function
bad_target:
        test    %edi, %edi
        jne     .Lbad_target
        ret
        .size   bad_target, 5
        xor     %eax, %eax
.Lbad_target:
        .byte   0x06
        ret
        .globl  after_bad_target
        .type   after_bad_target, @function
after_bad_target:
        ret
        .size   after_bad_target, 1

# The start fix-up. The 10-byte movabs at cover_prev+1 covers all of cover_next (nothing
# moves); the one at zero_prev+1 runs 8 bytes into zero_next, whose symbol has size 0, and the
# one at small_prev+1 runs 8 bytes into small_next, whose symbol is only 3 bytes long.
        .globl  cover_prev
        .type   cover_prev, @function
cover_prev:
        nop
        .byte   0x48, 0xb8
        .size   cover_prev, 16
        .globl  cover_next
        .type   cover_next, @function
cover_next:
        .byte   0x90, 0x90, 0x90
        .size   cover_next, 3
        .globl  cover_after
        .type   cover_after, @function
cover_after:
        .fill   5, 1, 0x90
        ret
        .size   cover_after, 6
        .globl  zero_prev
        .type   zero_prev, @function
zero_prev:
        nop
        .byte   0x48, 0xb8
        .size   zero_prev, 16
        .globl  zero_next
        .type   zero_next, @function
zero_next:
        .fill   8, 1, 0x90
        mov     $6, %eax
        ret
        .size   zero_next, 0
        .globl  after_zero
        .type   after_zero, @function
after_zero:
        ret
        .size   after_zero, 1
        .globl  small_prev
        .type   small_prev, @function
small_prev:
        nop
        .byte   0x48, 0xb8
        .size   small_prev, 16
        .globl  small_next
        .type   small_next, @function
small_next:
        .fill   8, 1, 0x90
        mov     $6, %eax
        ret
        .size   small_next, 3
        .globl  after_small
        .type   after_small, @function
after_small:
        ret
        .size   after_small, 1

# A plain routine whose symbol a test turns into a data marker.
        .globl  with_data
        .type   with_data, @function
with_data:
        mov     $8, %eax
        ret
        .size   with_data, 6
        .globl  after_data
        .type   after_data, @function
after_data:
        ret
        .size   after_data, 1
        .section .note.GNU-stack,"",@progbits
