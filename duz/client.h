// Client side of the kit: the client state (has the application program been started), the
// client lock and its check, client master mode, and the client interface table through which
// the engine and the kit reach each other.
#pragma once

#include <atomic>
#include <string>

#include "duz/fork.h"
#include "duz/types.h"

class DUZ_CLIENT_STATE {
  public:
    static DUZ_CLIENT_STATE& Instance();
    bool ProgramStarted() const { return programStarted_.load(std::memory_order_acquire); }
    void SetProgramStarted() { programStarted_.store(true, std::memory_order_release); }

  private:
    DUZ_CLIENT_STATE() = default;
    std::atomic<bool> programStarted_{false};
};

// The client lock. It acts only once a program is started; before that taking and releasing
// it do nothing and no thread owns it. Recursive: a thread may take it again while it holds it
// and frees it with as many releases. Ownership is recorded per thread (a thread-local depth),
// so the thread that forks while holding the lock holds it in the child as well.
void DUZ_LockClient();
void DUZ_UnlockClient();
// Whether the calling thread holds the client lock (always false before the program starts).
bool DUZ_CallerOwnsClientMutex();

// Client master mode: the engine calls the tool's callbacks inside it. It takes the client
// lock (which acts once the program is started) and can be nested.
void EnterDuzClientMasterMode();
void ExitDuzClientMasterMode();

// Stops the process with a fatal error when DUZ_Init has not run; after the program started,
// while lock checking is on, also when the calling thread does not hold the client lock.
// Otherwise returns. name is the API function that checks.
void CheckDuzClientLock(const char* name);
// Lock checking after the program start: on by default; DUZ_StartProgram sets it from its
// start options.
void DUZ_SetClientLockChecking(bool on);
bool DUZ_ClientLockChecking();

// What the engine hands to the kit of a tool it loads into an application.
constexpr UINT32 DUZ_ENGINE_VERSION = 1;
struct DUZ_ENGINE {
    UINT32 version;  // DUZ_ENGINE_VERSION
    // The engine's own command line: engine options, "-t", the tool's path, the tool's
    // arguments, "--", the application and its arguments. argv[argc] is null.
    int argc;
    char** argv;
    // Resumes the application: never returns to its caller. Only valid on the thread that
    // runs the tool's main, while main runs.
    void (*StartProgram)();
};

// The client interface table: kit entry points reached through it. A tool exports it as
// ClientIntC; the engine checks version, fills engine, and calls the fork entries.
constexpr UINT32 DUZ_CLIENT_INT_VERSION = 2;
struct CLIENT_INT {
    // The decoder: decodes one instruction at position (at most maxBytes bytes, 0 meaning 15)
    // into ins and advances position past it; false when nothing decodes there.
    bool (*INS_InitOriginalIns)(INS ins, const UINT8*& position, UINT32 maxBytes, void* failure);
    // A DUZ_ENGINE, set by the engine when it loads the tool into an application; null in a
    // stand-alone program. DUZ_Init then takes the tool's arguments from the engine's command
    // line.
    void* engine;
    UINT32 version;  // DUZ_CLIENT_INT_VERSION
    // Around every fork of the application (see duz/fork.h).
    void (*ForkBefore)(THREADID tid, const CONTEXT* ctxt);
    void (*ForkAfterInParent)(THREADID tid, const CONTEXT* ctxt);
    void (*ForkAfterInChild)(THREADID tid, const CONTEXT* ctxt);
    void (*ForkEndUnreported)();
};
CLIENT_INT* ClientInt();
// The engine given to this kit, or null.
inline DUZ_ENGINE* DUZ_Engine() { return static_cast<DUZ_ENGINE*>(ClientInt()->engine); }

// The plug-in's export of the table, found by the engine.
extern "C" CLIENT_INT* ClientIntC();
