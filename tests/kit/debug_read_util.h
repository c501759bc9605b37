// What the tests of the debug-information reader on generated files share: the files' paths, the
// messages the reader sends to the sink, and a read of a file's subprograms and of the line of
// its code's first byte.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/messages.h"

namespace debug_read {
inline constexpr UINT64 kText = 0x401000;  // the generated files' code

inline std::string Fixture(const std::string& name) { return std::string(KIT_FIXTURE_DIR) + "/" + name; }

inline std::vector<std::string> messages;
inline void Collect(const std::string& category, const std::string& text) { messages.push_back(category + ": " + text); }

// The warning that the file's debug information is passed over, for cause.
inline std::string PassedOver(const std::string& path, const std::string& cause) {
    return "WARNING: " + path + " : Debug information passed over since " + cause + ".\n";
}

// "FILE:LINE" of the address, "" for none.
inline std::string Location(DEBUG_INFO_FILE& dbg, UINT64 address) {
    INT32 line = -7;
    std::string file;
    if (!dbg.SourceLocation(address, nullptr, &line, &file)) return "";
    return file + ":" + std::to_string(line);
}

struct Read {
    bool valid = false;
    bool subprogramsGiven = false;              // what Subprograms returned
    std::map<std::string, UINT64> subprograms;  // name -> offset in the code
    std::string line;                           // of the code's first byte; "" for none
    std::vector<std::string> said;              // to the message sink
    DEBUG_INFO_FILE::INFLATIONS inflations;     // of the compressed sections
};

// Reads the file with the messages collected; a reader that waits on a named pipe is ended by
// the alarm.
inline Read ReadFile(const std::string& path) {
    Read r;
    messages.clear();
    DUZ_SetMessageSink(Collect);
    alarm(20);
    {
        DEBUG_INFO_FILE dbg(path);
        r.valid = dbg.Valid();
        std::map<UINT64, SymbolDebugInfo> subs;
        r.subprogramsGiven = dbg.Subprograms(subs);
        for (const auto& [address, info] : subs) r.subprograms[info.name] = address - kText;
        r.line = Location(dbg, kText);
        r.inflations = dbg.Inflations();
    }
    alarm(0);
    DUZ_SetMessageSink(nullptr);
    r.said = messages;
    return r;
}

// Reads the file: whether it is valid, the subprograms it gives (Subprograms succeeding where
// there are any), the line of the code's first byte and what it said to the sink.
inline void ExpectRead(const std::string& path, bool valid, const std::map<std::string, UINT64>& subprograms,
                       const std::string& line, const std::vector<std::string>& said) {
    const Read r = ReadFile(path);
    EXPECT_EQ(r.valid, valid);
    EXPECT_EQ(r.subprogramsGiven, !subprograms.empty());
    EXPECT_EQ(r.subprograms, subprograms);
    EXPECT_EQ(r.line, line);
    EXPECT_EQ(r.said, said);
}
}  // namespace debug_read
