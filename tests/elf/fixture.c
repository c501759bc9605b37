/* A small program for the reader's fixtures: code, initialised data, zeroed data, a call
   through the procedure linkage table, a function symbol inside a function. Built as an
   executable (dynamic and static), a shared library, relocatable objects and an x32 object. */
/* Declared here rather than included, so that the file also compiles for x32 without its C
   library headers. */
int printf(const char* format, ...);

int counter = 3;
static long table[64];

__attribute__((noinline)) long scale(long x) {
    return x * counter + table[x & 63];
}

long accumulate(int n) {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += scale(i);
    /* A function symbol inside a function: the debug information folds it into accumulate. */
    __asm__ volatile(".globl elf_inner_label\n.type elf_inner_label, @function\nelf_inner_label:\n");
    return sum;
}

int main(int argc, char** argv) {
    (void)argv;
    printf("%ld\n", accumulate(argc + 4));
    return 0;
}
