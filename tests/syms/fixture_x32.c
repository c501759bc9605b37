/* Functions for the x32 (ELF class 32) fixtures; no headers, so no x32 C library is needed. */
extern int x32_external(int);

static __attribute__((noinline)) int x32_local(int x) { return x * 2; }
int x32_global(int x) { return x32_local(x) + x32_external(x); }
__attribute__((weak)) int x32_weak(int x) { return x + 1; }
