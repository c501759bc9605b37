#include "duz/client.h"

#include "duz/knob.h"
#include "duz/messages.h"

DUZ_CLIENT_STATE& DUZ_CLIENT_STATE::Instance() {
    static DUZ_CLIENT_STATE state;
    return state;
}

void CheckDuzClientLock(const char* name) {
    if (!DUZ_Initialized()) DUZ_FatalError("DUZ_Init() must be called before other Duz API functions\n");
}

void DUZ_LockClient() {}
void DUZ_UnlockClient() {}
bool DUZ_CallerOwnsClientMutex() { return false; }

CLIENT_INT* ClientInt() {
    static CLIENT_INT table = {nullptr, nullptr};
    return &table;
}
