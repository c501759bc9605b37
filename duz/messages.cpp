/*
 * Provides the kit's fatal exits, an optional message sink for tests, and message types that print
 * to standard error while enabled. Fatal paths flush stdio, write through DUZ_WriteError and end
 * with _Exit, which skips exit handlers and static destructors.
 */
#include "duz/messages.h"

#include <cstdio>
#include <cstdlib>

#include "duz/error_output.h"

namespace {
// Null by default, in which case DUZ_Message drops every text.
DUZ_MESSAGE_SINK messageSink = nullptr;
}  // namespace

MESSAGE_TYPE MessageTypeWarning("warning", "DUZ WARNING: ", true);
MESSAGE_TYPE MessageTypePhase("phase", "DUZ PHASE: ", true);
MESSAGE_TYPE MessageTypeInfo("info", "DUZ INFO: ", true);
MESSAGE_TYPE MessageTypeError("error", "DUZ ERROR: ", true);

void DUZ_AssertFail(const char* file, const char* function, int line, const std::string& text) {
    std::string out = std::string("DUZ FATAL: ") + file + ":" + std::to_string(line) + ": " + function + ": " + text;
    if (out.empty() || out.back() != '\n') out += '\n';
    // Flushing first makes buffered stdio output appear before the text written directly to the
    // error stream.
    std::fflush(stdout);
    std::fflush(stderr);
    DUZ_WriteError(out.data(), out.size());
    std::_Exit(DUZ_FATAL_EXIT_STATUS);
}

void DUZ_FatalError(const std::string& text) {
    std::string out = "DUZ FATAL ERROR: " + text;
    if (out.back() != '\n') out += '\n';
    std::fflush(stdout);
    std::fflush(stderr);
    DUZ_WriteError(out.data(), out.size());
    std::_Exit(DUZ_FATAL_EXIT_STATUS);
}

void DUZ_SetMessageSink(DUZ_MESSAGE_SINK sink) { messageSink = sink; }
DUZ_MESSAGE_SINK DUZ_GetMessageSink() { return messageSink; }

void DUZ_Message(const std::string& category, const std::string& text) {
    if (messageSink) messageSink(category, text);
}

void MESSAGE_TYPE::Message(const std::string& text) const {
    // A disabled type drops the text before building anything.
    if (!enabled_) return;
    std::string out = prefix_ + text;
    if (out.back() != '\n') out += '\n';
    std::fflush(stdout);
    DUZ_WriteError(out.data(), out.size());
}

bool SlowAssertsEnabled() { return false; }

std::string StringFromAddrint(unsigned long long address) { return hexstr(address); }

std::string hexstr(unsigned long long value) {
    // 32 bytes hold "0x" plus the 16 hex digits of a 64-bit value and the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", value);
    return buf;
}

std::string decstr(long long value) { return std::to_string(value); }
