// Program start and process id.
#pragma once

#include "duz/types.h"

// Start options of the application program.
struct DUZ_CONFIGURATION_INFO {
    // After the start, CheckDuzClientLock stops the process when the calling thread does not
    // hold the client lock.
    bool checkClientLock;
};

// The kit's default start options (lock checking on).
DUZ_CONFIGURATION_INFO DUZ_CreateDefaultConfigurationInfo();

// Marks the program started (the client lock acts from now on) and hands control to the
// engine, which resumes the application: under the engine this call does not return. In a
// program that no engine runs it returns after marking the program started.
void DUZ_StartProgram(DUZ_CONFIGURATION_INFO info);

// The process id of the calling process, asked of the system at each call; -1 if the system
// call fails.
INT32 DUZ_GetPid();

// The commit the kit was built from (the plug-in's export).
extern "C" const char* DuzCommitHashC();
