/*
 * Implements a futex-backed lock whose word moves between free, held and contended. Taking a free
 * lock costs one compare-exchange. A taker that loses marks the word contended and sleeps in the
 * kernel. Releasing wakes a sleeper only when the word showed contention. The owner number is
 * bookkeeping with relaxed ordering and takes no part in exclusion.
 */
#include "duz/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
enum : INT32 { kFree = 0, kHeld = 1, kContended = 2 };

void FutexWait(INT32* word, INT32 expected) {
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(INT32* word) { ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
}  // namespace

void DUZ_InitLock(DUZ_LOCK* lock) {
    __atomic_store_n(&lock->_owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->_word, kFree, __ATOMIC_RELEASE);
}

void DUZ_GetLock(DUZ_LOCK* lock, INT32 owner) {
    INT32 c = kFree;
    if (!__atomic_compare_exchange_n(&lock->_word, &c, kHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // Taken: mark it contended and sleep until a release hands it over.
        if (c != kContended) c = __atomic_exchange_n(&lock->_word, kContended, __ATOMIC_ACQUIRE);
        while (c != kFree) {
            // The wait returns at once if the word is no longer kContended, and the loop handles
            // spurious wakeups.
            FutexWait(&lock->_word, kContended);
            c = __atomic_exchange_n(&lock->_word, kContended, __ATOMIC_ACQUIRE);
        }
    }
    __atomic_store_n(&lock->_owner, owner, __ATOMIC_RELAXED);
}

void DUZ_ReleaseLock(DUZ_LOCK* lock) {
    __atomic_store_n(&lock->_owner, 0, __ATOMIC_RELAXED);
    // From 1 to 0 no one can be waiting. From 2 to 1 someone may be, so the word is freed and one
    // sleeper is woken.
    if (__atomic_fetch_sub(&lock->_word, 1, __ATOMIC_RELEASE) != kHeld) {
        __atomic_store_n(&lock->_word, kFree, __ATOMIC_RELEASE);
        FutexWakeOne(&lock->_word);
    }
}

INT32 DUZ_LockOwner(const DUZ_LOCK* lock) { return __atomic_load_n(&lock->_owner, __ATOMIC_RELAXED); }
