// Small services of the kit: process id and memory query, statistics, one-instance holder,
// atomic increment.
#pragma once

#include <atomic>
#include <string>

#include "duz/types.h"

// DUZ_ADDRESS_SANITIZER is 1 in a build under AddressSanitizer (GCC or Clang), else 0.
#if defined(__SANITIZE_ADDRESS__)
#define DUZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DUZ_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef DUZ_ADDRESS_SANITIZER
#define DUZ_ADDRESS_SANITIZER 0
#endif

// Id of the current process.
INT32 GetPid();

// Opens path for reading when it is a regular file, without waiting: a file is opened only after
// stat has found a regular file there, and without blocking, so that neither a named pipe nor a
// device put in its place is waited on or opened as more than a pipe. The descriptor (close on
// exec) stays non-blocking, so that reading a file that only poses as a regular one (in /proc, or
// a tracing file system) does not wait either. -1 when there is no file, it cannot be opened, or
// it is not a regular file; then *notRegular, when given, tells the last case apart.
int OpenRegularFile(const std::string& path, bool* notRegular = nullptr);

struct OS_MEMORY_AT_ADDR_INFORMATION {
    ADDRINT BaseAddress;
    ADDRINT MapSize;
    int Protection;
};
// 0 and info filled with the memory region of the process that holds address; non-zero when
// none does or the query fails.
int OS_QueryMemory(INT32 pid, ADDRINT address, OS_MEMORY_AT_ADDR_INFORMATION* info);

// A statistic of the kit: a named value; nothing reads it back in this system.
class STAT_BA {
  public:
    STAT_BA(const std::string& group, const std::string& category, const std::string& name, const std::string& extra)
        : group_(group), category_(category), name_(name), extra_(extra) {}
    void SetValue(UINT64 v) { value_ = static_cast<double>(v); }
    double Value() const { return value_; }

  private:
    std::string group_, category_, name_, extra_;
    double value_ = 0;
};

// The one instance of T, built at first use, never destroyed.
template <class T>
class SIMPLE_STATIC_SINGLETON {
  public:
    static T& Instance() {
        static T* instance = new T();
        return *instance;
    }
};

// Adds increment to counter in one atomic step; previous gets the value before the addition.
inline void ATOMIC_Increment32(volatile UINT32* counter, UINT32 increment, UINT32* previous) {
    *previous = __atomic_fetch_add(counter, increment, __ATOMIC_SEQ_CST);
}
