/* The program that `make run` lists: three small routines with source lines, built without the
   C library so that the whole listing fits on a screen or two. It runs, too: its exit status is
   the sum of the squares of 1 to 4 (30). */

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
    long status = sum_squares(4);
    __asm__ volatile("mov %0, %%rdi\n\tmov $60, %%eax\n\tsyscall" : : "r"(status) : "rdi", "rax");
    __builtin_unreachable();
}
