/*
 * Starts the application program once: a second call is fatal, the client lock is checked before
 * info's lock-checking setting and the started mark take effect, and then the engine, if any,
 * takes over.
 */
#include "duz/start.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "duz/client.h"
#include "duz/messages.h"

#ifndef DUZ_COMMIT_HASH
#define DUZ_COMMIT_HASH "unknown"
#endif

DUZ_CONFIGURATION_INFO DUZ_CreateDefaultConfigurationInfo() { return DUZ_CONFIGURATION_INFO{.checkClientLock = true}; }

void DUZ_StartProgram(DUZ_CONFIGURATION_INFO info) {
    DUZ_CLIENT_STATE& state = DUZ_CLIENT_STATE::Instance();
    if (state.ProgramStarted()) DUZ_FatalError("DUZ_StartProgram() called when the program has already started\n");
    CheckDuzClientLock("DUZ_StartProgram");
    DUZ_SetClientLockChecking(info.checkClientLock);
    state.SetProgramStarted();
    if (DUZ_ENGINE* engine = DUZ_Engine()) engine->StartProgram();
}

INT32 DUZ_GetPid() {
    // Asked directly of the kernel at each call; a negative result gives -1.
    long pid = ::syscall(SYS_getpid);
    return pid < 0 ? -1 : static_cast<INT32>(pid);
}

extern "C" const char* DuzCommitHashC() { return DUZ_COMMIT_HASH; }
