/* Code for the decoder tests: calls (direct, through pointers and tables), tail calls, switches,
   loops, recursion and ip-relative data. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern int ins_external(int);

/* First in .text of the relocatable object: its tail call to an external targets a small address. */
int ins_first(const char* s) { return puts(s); }

int ins_tail(int x) { return ins_external(x + 1); }

static int counter;
static const char* const names[] = {"zero", "one", "two", "three", "four", "five", "six", "seven"};

static int square(int x) { return x * x; }
static int twice(int x) { return x + x; }
static int (*const ops[])(int) = {square, twice};

__attribute__((noinline)) int ins_classify(int x) {
    switch (x) {
        case 0: return 10;
        case 1: return counter++;
        case 2: return 33;
        case 3: return -x;
        case 4: return x * 7;
        case 5: return (int)strlen(names[x]);
        case 6: return 99;
        case 7: return x << 3;
        default: return -1;
    }
}

__attribute__((noinline)) long ins_fib(long n) { return n < 2 ? n : ins_fib(n - 1) + ins_fib(n - 2); }

__attribute__((noinline)) double ins_sum(const double* v, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += v[i] * 0.5;
    return s;
}

int ins_external(int x) {
    int total = 0;
    for (int i = 0; i < x; ++i) total += ops[i & 1](i) + ins_classify(i % 9);
    if (total < 0) abort();
    return total;
}

int main(int argc, char** argv) {
    double v[16];
    for (int i = 0; i < 16; ++i) v[i] = i * 1.5;
    printf("%d %ld %f %s\n", ins_tail(argc), ins_fib(argc + 5), ins_sum(v, 16), names[argc & 7]);
    if (argc > 50) ins_first(argv[0]);
    return argc > 100 ? ins_classify(argc) : 0;
}
