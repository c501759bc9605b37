/* A statically linked application: the engine must refuse it. */
#include <stdio.h>

int main(void) {
    puts("ran");
    return 0;
}
