/* A shared object that is not a duz tool: it exports main but not the kit's client interface.
   Its constructor announces it, so that a test can see it preloaded by the user. */
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void Announce(void) {
    static const char text[] = "engine_not_tool loaded\n";
    if (write(2, text, sizeof text - 1) < 0) {
    }
}

int main(int argc, char** argv) {
    puts("ran");
    return 0;
}
