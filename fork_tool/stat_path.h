// The path of a process's /proc/PID/stat, for Quennick's check in a new child. The check runs
// inside the application's fork, possibly on a small alternate signal stack: the path is built
// in a small buffer of the caller's, without the formatting functions and without allocation.
#pragma once

#include "duz/types.h"

// The path /proc/PID/stat of pid (positive) in path, with its decimal digits, the most
// significant first.
inline void StatPath(INT32 pid, char (&path)[32]) {
    char digits[12];
    int count = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); v != 0 || count == 0; v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    char* p = path;
    for (const char* s = "/proc/"; *s;) *p++ = *s++;
    while (count > 0) *p++ = digits[--count];
    for (const char* s = "/stat"; *s;) *p++ = *s++;
    *p = '\0';
}
