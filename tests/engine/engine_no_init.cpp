// Calls a checked kit function without DUZ_Init: the kit must stop the process.
#include "duz/client.h"

int main() {
    CheckDuzClientLock("IMG_FindByAddress");
    return 0;
}
