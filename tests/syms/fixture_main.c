/* A program that calls puts, printf and a function of the fixture library, with a local and a
   weak function of its own. */
#include <stdio.h>

int syms_lib_global(int x);

static __attribute__((noinline)) int main_local(int x) {
    printf("local %d\n", x);
    return x + 3;
}

__attribute__((weak)) int main_weak(int x) {
    puts("weak");
    return x;
}

int main(int argc, char** argv) {
    (void)argv;
    puts("start");
    return main_local(argc) + main_weak(argc) + syms_lib_global(argc) > 1000;
}
