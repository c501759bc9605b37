/* A shared library with global, weak, local and versioned functions that calls puts and printf. */
#include <stdio.h>

int syms_lib_global(int x) {
    printf("global %d\n", x);
    return x + 1;
}

__attribute__((weak)) int syms_lib_weak(int x) {
    puts("weak");
    return x * 2;
}

static __attribute__((noinline)) int syms_lib_local(int x) {
    puts("local");
    return x * 3;
}

int syms_lib_uses_local(int x) { return syms_lib_local(x) + 1; }

int syms_lib_old(int x) { return x - 1; }
int syms_lib_new(int x) { return x - 2; }
__asm__(".symver syms_lib_old,syms_versioned@VERS_1");
__asm__(".symver syms_lib_new,syms_versioned@@VERS_2");
