// Locks of the kit: a plain lock that records a caller-chosen owner number.
#pragma once

#include "duz/types.h"

// A lock. Plain data: a zero-filled object is a free lock, so a file-level lock is usable even
// before DUZ_InitLock. The lock word is a futex: 0 free, 1 held, 2 held with possible waiters.
struct DUZ_LOCK {
    INT32 _word;
    INT32 _owner;
};

// Makes the lock free.
void DUZ_InitLock(DUZ_LOCK* lock);
// Waits until the lock is free, takes it and records owner as its holder. Not recursive: a
// thread that takes a lock it holds waits for ever.
void DUZ_GetLock(DUZ_LOCK* lock, INT32 owner);
// Frees the lock and wakes one waiter.
void DUZ_ReleaseLock(DUZ_LOCK* lock);
// The owner number recorded by the last DUZ_GetLock; 0 while the lock is free.
INT32 DUZ_LockOwner(const DUZ_LOCK* lock);
