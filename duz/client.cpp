#include "duz/client.h"

#include "duz/knob.h"
#include "duz/lock.h"
#include "duz/messages.h"

namespace {
DUZ_LOCK clientLock;
// The engine takes the client lock inside the application's fork, where the application's
// allocator may be locked by its own fork handlers. In a tool, which the engine loads with
// dlopen, a thread-local variable of the usual model gets its memory from the allocator on the
// first use on each thread; this one is placed beside the C library's own at load and read
// without a call.
__attribute__((tls_model("initial-exec"))) thread_local UINT32 clientLockDepth = 0;
std::atomic<bool> lockChecking{true};
}  // namespace

DUZ_CLIENT_STATE& DUZ_CLIENT_STATE::Instance() {
    static DUZ_CLIENT_STATE state;
    return state;
}

void DUZ_LockClient() {
    if (!DUZ_CLIENT_STATE::Instance().ProgramStarted()) return;
    if (clientLockDepth++ == 0) DUZ_GetLock(&clientLock, 1);
}

void DUZ_UnlockClient() {
    if (!DUZ_CLIENT_STATE::Instance().ProgramStarted() || clientLockDepth == 0) return;
    if (--clientLockDepth == 0) DUZ_ReleaseLock(&clientLock);
}

bool DUZ_CallerOwnsClientMutex() { return clientLockDepth > 0; }

void EnterDuzClientMasterMode() { DUZ_LockClient(); }
void ExitDuzClientMasterMode() { DUZ_UnlockClient(); }

void CheckDuzClientLock(const char* name) {
    if (!DUZ_Initialized()) DUZ_FatalError("DUZ_Init() must be called before other Duz API functions\n");
    if (DUZ_CLIENT_STATE::Instance().ProgramStarted() && DUZ_ClientLockChecking() && clientLockDepth == 0)
        DUZ_FatalError(std::string(name) + "() must be called while holding the client lock (DUZ_LockClient)\n");
}

void DUZ_SetClientLockChecking(bool on) { lockChecking.store(on, std::memory_order_relaxed); }
bool DUZ_ClientLockChecking() { return lockChecking.load(std::memory_order_relaxed); }

CLIENT_INT* ClientInt() {
    static CLIENT_INT table = {
        .INS_InitOriginalIns = nullptr,
        .engine = nullptr,
        .version = DUZ_CLIENT_INT_VERSION,
        .ForkBefore = DUZ_ForkBefore,
        .ForkAfterInParent = DUZ_ForkAfterInParent,
        .ForkAfterInChild = DUZ_ForkAfterInChild,
        .ForkEndUnreported = DUZ_ForkEndUnreported,
    };
    return &table;
}

extern "C" CLIENT_INT* ClientIntC() { return ClientInt(); }
