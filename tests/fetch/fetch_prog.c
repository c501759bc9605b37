// A small program with the shapes compilers give real code: jump tables, loops, recursion,
// calls through pointers, cold paths and tail calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Callers pass (i * 7 + argc) % 9, so 7 and 8 reach the default: with argc 1 and i 1, (7 + 1) % 9
// = 8 gives -1.
static int classify(int c) {
    switch (c) {
        case 0: return 11;
        case 1: return 23;
        case 2: return 5;
        case 3: return 17;
        case 4: return 42;
        case 5: return 8;
        case 6: return 99;
        default: return -1;
    }
}

static long fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static int cmp(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }

__attribute__((noinline, cold)) static void fail(const char* why) {
    fprintf(stderr, "failure: %s\n", why);
    exit(3);
}

__attribute__((noinline)) int checksum(const char* s) {
    int sum = 0;
    for (size_t i = 0; i < strlen(s); i++) sum = sum * 31 + s[i];
    // The cold, non-inlined fail runs only when the hash is exactly 12345, and it exits with
    // status 3.
    if (sum == 12345) fail("unlucky");
    return sum;
}

typedef int (*op_fn)(int, int);
static int add(int a, int b) { return a + b; }
static int mul(int a, int b) { return a * b; }

int main(int argc, char** argv) {
    int values[16];
    for (int i = 0; i < 16; i++) values[i] = classify((i * 7 + argc) % 9);
    qsort(values, 16, sizeof values[0], cmp);
    op_fn ops[2] = {add, mul};
    int acc = 1;
    // i & 1 picks add for even i and mul for odd i; the mask keeps acc within 16 bits.
    for (int i = 0; i < 16; i++) acc = ops[i & 1](acc, values[i]) & 0xffff;
    acc += checksum(argc > 1 ? argv[1] : "duz");
    // With no arguments argc is 1, so this prints fib(11) = 89.
    printf("%d %ld\n", acc, fib(argc + 10));
    return 0;
}
