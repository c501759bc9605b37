/* The program that `make run` lists: three small routines with source lines, built without the
   C library so that the whole listing fits on a screen or two, and one written in assembly whose
   code continues beyond its symbol's size, past a byte that does not decode: its listing records
   the run of instructions that the jump ends. It runs, too: its exit status is the sum of the
   squares of 1 to 4 (30). */

/* next(n) is n + 1, or 1 for 0. */
long next(long n);
__asm__(".text\n"
        ".globl next\n"
        ".type next, @function\n"
        "next:\n"
        "    mov $1, %eax\n"
        "    test %rdi, %rdi\n"
        "    jne 1f\n"
        "    ret\n"
        ".size next, . - next\n"
        "    .byte 0x06\n"
        "1:  lea 1(%rdi), %rax\n"
        "    ret\n");

__attribute__((noinline)) static long square(long x) {
    return x * x;
}

__attribute__((noinline)) long sum_squares(long n) {
    long sum = 0;
    for (long i = 1; i <= n; ++i)
        sum += square(i);
    return sum;
}

void _start(void) {
    long status = sum_squares(next(3));
    __asm__ volatile("mov %0, %%rdi\n\tmov $60, %%eax\n\tsyscall" : : "r"(status) : "rdi", "rax");
    __builtin_unreachable();
}
