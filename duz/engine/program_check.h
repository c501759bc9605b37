// The launcher's checks of the application before it executes it.
#pragma once

#include <string>

// Where execvp would find the program: a name with a slash as it stands; otherwise the first
// executable regular file of that name in the directories of PATH (an empty entry is the
// working directory; "/bin:/usr/bin" when PATH is unset). Empty when there is none.
std::string FindProgram(const std::string& name);

// Why the engine cannot load a tool into the program at path, or "" when it can: the program
// must be a dynamically linked x86-64 ELF executable, or a script whose interpreter (followed
// through at most four "#!" lines) is one; it must not be set-user-ID or set-group-ID to
// another user or group, nor carry file capabilities unless the caller is root, since the
// loader would then ignore the engine's runtime. A file that the caller may execute but not
// read passes what needs its bytes (whether it is ELF, a script, statically linked): execve
// decides, as it does without the engine. With missingFile, tells whether the refusal is that
// a file does not exist (an interpreter that a "#!" line names), which a shell reports as a
// command not found.
std::string CheckProgram(const std::string& path, bool* missingFile = nullptr);
