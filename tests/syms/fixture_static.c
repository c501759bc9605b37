/* A program without the dynamic linker's help: no procedure linkage table of lazy stubs. */
#include <stdio.h>

static __attribute__((noinline)) int static_local(int x) { return x * 5; }

int main(int argc, char** argv) {
    (void)argv;
    printf("%d\n", static_local(argc));
    return 0;
}
