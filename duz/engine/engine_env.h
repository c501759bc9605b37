// What the duz launcher hands to its runtime inside the application. The runtime takes both
// variables out of the environment before the application's code runs.
#pragma once

// Number of an inherited descriptor: a sealed memory file holding the engine's own command line,
// each element followed by a NUL byte.
inline constexpr const char* kEngineFdVar = "DUZ_ENGINE_FD";
// The process id of the launcher, which the application keeps (the launcher executes it in its
// own place). A process with another id is a program that the application started before the
// runtime could clean the environment: the runtime only cleans it there and loads no tool.
inline constexpr const char* kEnginePidVar = "DUZ_ENGINE_PID";
// One for each LD_PRELOAD entry of the user's, in their order: the entry's value, which the
// runtime puts back in that entry.
inline constexpr const char* kEngineUserPreloadVar = "DUZ_ENGINE_LD_PRELOAD";
// Every variable of the engine starts with this prefix; the launcher drops any the user set.
inline constexpr const char* kEngineVarPrefix = "DUZ_ENGINE_";
// Name of the memory file.
inline constexpr const char* kEngineMemfdName = "duz-engine-command-line";
// Seals the launcher puts on the memory file; the runtime accepts only a file sealed so.
#define DUZ_ENGINE_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)
// The runtime, relative to the directory of the launcher.
inline constexpr const char* kRuntimeRelativePath = "../lib/libduz_runtime.so";
