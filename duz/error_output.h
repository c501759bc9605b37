// Lines on standard error that leave the application as it was: written straight to file
// descriptor 2, past the application's streams and their buffers, formatting and error flags.
#pragma once

#include <cstddef>

// Writes text and a line end on file descriptor 2 in one writev (a line up to the pipe buffer's
// atomic size never interleaves with another process's line). Errors are ignored; a closed pipe
// raises no SIGPIPE: the signal is blocked on the calling thread around the write, and one that
// the write raised is taken back before the thread's signal mask is restored. A SIGPIPE that was
// already pending (on the thread or on the process) stays pending, once, with its own data. No
// descriptor, no allocation, a few hundred bytes of stack: safe inside the application's forks,
// in a handler on a small alternate signal stack, with no descriptor free.
void DUZ_WriteErrorLine(const char* text, size_t size);
// Writes text as it is, in the same way: the kit's messages.
void DUZ_WriteError(const char* text, size_t size);
