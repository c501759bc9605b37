/* The binding half of the lazy stubs that duz/tool/lazy_stubs.sh writes: on the first call of
   a stub, loads its library and finds the function, which the stub's record keeps from then on.
   A library or function that cannot be had ends the process with a line on standard error. */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct LazyRecord {
    void* target; /* the stub's binding code until bound, then the function */
    const char* soname;
    const char* name;
};

static void Say(const char* text) {
    if (write(2, text, strlen(text)) < 0) {
    }
}

__attribute__((visibility("hidden"))) void* DuzLazyBind(struct LazyRecord* record) {
    void* library = dlopen(record->soname, RTLD_NOW | RTLD_LOCAL);
    void* function = library ? dlsym(library, record->name) : NULL;
    if (!function) {
        const char* error = dlerror();
        Say("duz: cannot load ");
        Say(record->name);
        Say(" from ");
        Say(record->soname);
        Say(": ");
        Say(error ? error : "not found");
        Say("\n");
        abort();
    }
    __atomic_store_n(&record->target, function, __ATOMIC_RELEASE);
    return function;
}
