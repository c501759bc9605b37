// Fork functions: tool callbacks that the engine calls around every fork of the application.
#pragma once

#include <ucontext.h>

#include "duz/types.h"

// The point of a fork at which a callback runs.
enum FPOINT : UINT32 {
    FPOINT_BEFORE = 0,           // in the forking process, before the fork
    FPOINT_AFTER_IN_PARENT = 1,  // in the parent, after the fork
    FPOINT_AFTER_IN_CHILD = 2,   // in the child, after the fork
};

// The register state of a thread, as the engine captured it when the thread called fork.
struct CONTEXT {
    ucontext_t _uc;
};

typedef void (*FORK_CALLBACK)(THREADID threadid, const CONTEXT* ctxt, void* arg);

// Registers callback for the point; the engine calls it with the id of the thread that forks,
// that thread's register state and arg. Callbacks of one point run in registration order.
// False (and nothing registered) for an unknown point or a null callback.
bool DUZ_AddForkFunction(FPOINT point, FORK_CALLBACK callback, void* arg);

// Engine side, reached through the client interface table. DUZ_ForkBefore enters client master
// mode and calls the callbacks of FPOINT_BEFORE; the mode is kept across the fork itself, so
// that no other thread holds the client lock when the process is copied. DUZ_ForkAfterInParent
// and DUZ_ForkAfterInChild call the callbacks of their point and leave the mode.
// DUZ_ForkEndUnreported leaves the mode without a callback: it ends the fork in a process where
// its after-fork points are not reported (a copy that a fork made inside this one started).
void DUZ_ForkBefore(THREADID tid, const CONTEXT* ctxt);
void DUZ_ForkAfterInParent(THREADID tid, const CONTEXT* ctxt);
void DUZ_ForkAfterInChild(THREADID tid, const CONTEXT* ctxt);
void DUZ_ForkEndUnreported();
