// Messages of the kit: fatal assertions and fatal errors, the optional message sink, and the
// warning, phase and information message types.
#pragma once

#include <string>

// Exit status of a process ended by a fatal assertion or a fatal error of the kit. Distinct
// from the tools' own statuses (0, 1 and 255).
constexpr int DUZ_FATAL_EXIT_STATUS = 2;

// Writes "<file>:<line>: <function>: <text>" (with a line end added when the text has none)
// after the heading "DUZ FATAL" on standard error, flushes standard output and standard
// error, and ends the process with DUZ_FATAL_EXIT_STATUS.
[[noreturn]] void DUZ_AssertFail(const char* file, const char* function, int line, const std::string& text);

// A fatal error that is not an assertion: "DUZ FATAL ERROR: <text>" on standard error, then the
// same exit.
[[noreturn]] void DUZ_FatalError(const std::string& text);

// ASSERTX(cond): "assertion failed: <cond>\n". ASSERT(cond, text): a sentence naming the misuse.
#define ASSERTX(cond)                                                                          \
    do {                                                                                       \
        if (!(cond)) DUZ_AssertFail(__FILE__, __func__, __LINE__, "assertion failed: " #cond "\n"); \
    } while (0)
#define ASSERT(cond, text)                                                                     \
    do {                                                                                       \
        if (!(cond)) DUZ_AssertFail(__FILE__, __func__, __LINE__, (text));                     \
    } while (0)
// ASSERTQ(cond, text): like ASSERTX, but with the condition's text given by the caller.
#define ASSERTQ(cond, condText)                                                                \
    do {                                                                                       \
        if (!(cond)) DUZ_AssertFail(__FILE__, __func__, __LINE__, std::string("assertion failed: ") + (condText) + "\n"); \
    } while (0)
#define DUZ_FATAL(text) DUZ_AssertFail(__FILE__, __func__, __LINE__, (text))

// The optional message sink: (category, text). None is installed by the tools; tests install
// one to see the image model's trace and warning texts ("IMAGE", "WARNING", "FETCH_RTN_INS").
typedef void (*DUZ_MESSAGE_SINK)(const std::string& category, const std::string& text);
void DUZ_SetMessageSink(DUZ_MESSAGE_SINK sink);
DUZ_MESSAGE_SINK DUZ_GetMessageSink();
inline bool DUZ_HasMessageSink() { return DUZ_GetMessageSink() != nullptr; }
// Sends the text to the sink, if one is installed.
void DUZ_Message(const std::string& category, const std::string& text);
// DUZ_TRACE(category, text): DUZ_Message(category, text), with text built only while a sink is
// installed, so that a trace costs one test in the tools, which install none.
#define DUZ_TRACE(category, text)                                   \
    do {                                                            \
        if (DUZ_HasMessageSink()) DUZ_Message((category), (text)); \
    } while (0)

// A message type of the kit: prints its messages on standard error while enabled.
class MESSAGE_TYPE {
  public:
    MESSAGE_TYPE(const char* name, const char* prefix, bool enabled)
        : name_(name), prefix_(prefix), enabled_(enabled) {}
    bool on() const { return enabled_; }
    void Enable(bool on) { enabled_ = on; }
    const char* name() const { return name_; }
    void Message(const std::string& text) const;

  private:
    const char* name_;
    const char* prefix_;
    bool enabled_;
};

extern MESSAGE_TYPE MessageTypeWarning;
extern MESSAGE_TYPE MessageTypePhase;
extern MESSAGE_TYPE MessageTypeInfo;
extern MESSAGE_TYPE MessageTypeError;

// Expensive consistency checks of the kit; off.
bool SlowAssertsEnabled();

// Texts used in messages.
std::string StringFromAddrint(unsigned long long address);  // "0x" and lower-case hex
std::string hexstr(unsigned long long value);                // "0x" and lower-case hex
std::string decstr(long long value);
