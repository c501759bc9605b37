// Client side of the kit: the client state (has the application program been started), the
// client lock and its check, and the client interface table.
#pragma once

#include <string>

#include "duz/types.h"

class DUZ_CLIENT_STATE {
  public:
    static DUZ_CLIENT_STATE& Instance();
    bool ProgramStarted() const { return programStarted_; }
    void SetProgramStarted() { programStarted_ = true; }

  private:
    DUZ_CLIENT_STATE() = default;
    bool programStarted_ = false;
};

// Stops the process when DUZ_Init has not run; after a program start, when lock checking is on
// and the calling thread does not hold the client lock. Otherwise returns.
void CheckDuzClientLock(const char* name);
// The client lock: acts only once the kit has started a program. Recursive.
void DUZ_LockClient();
void DUZ_UnlockClient();
bool DUZ_CallerOwnsClientMutex();

// The client interface table: kit entry points reached through it.
struct CLIENT_INT {
    // The decoder: decodes one instruction at position (at most maxBytes bytes, 0 meaning 15)
    // into ins and advances position past it; false when nothing decodes there.
    bool (*INS_InitOriginalIns)(INS ins, const UINT8*& position, UINT32 maxBytes, void* failure);
    // Filled by the engine when a plug-in is loaded into an application; null otherwise.
    void* engine;
};
CLIENT_INT* ClientInt();
