// The option parser, the option summary and the kit's fatal message layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duz/client.h"
#include "duz/knob.h"
#include "duz/messages.h"

namespace {
// Registered in the "duztool" family, which is enabled without the developer switch; write-once
// means a second -test_text must carry the same text, or parsing ends the process. Its default
// "dflt" is what the summary shows and what PARSED cases expect when the option is absent.
KNOB<std::string> KnobTestText(KNOB_MODE_WRITEONCE, "duztool", "test_text", "dflt", "a text for the tests");
// In the "duztool:sym" family, whose entries the summary lists after the "Tool controls" header
// and before "Kit controls". As a bool it may be given bare, which sets it to 1.
KNOB<bool> KnobTestFlag(KNOB_MODE_WRITEONCE, "duztool:sym", "test_flag", "0", "a flag for the tests");
// The "supported" family is hidden and rejected unless -duz_developer is the first option; with
// it, the summary lists this entry under "Supported controls".
KNOB<bool> KnobTestSupported(KNOB_MODE_WRITEONCE, "supported", "test_supported", "0", "a developer flag");
// The "elsewhere" family stays off even with the developer switch, so the parser treats
// -test_other as an unknown option and the summary never shows it.
KNOB<bool> KnobTestOther(KNOB_MODE_WRITEONCE, "elsewhere", "test_other", "0", "a flag of a family never enabled");

// DUZ_Init returns false only for PARSED, and true for ERROR and HELP. FATAL ends the process with
// DUZ_FATAL_EXIT_STATUS, so those cases run in a child process.
enum Outcome { PARSED, ERROR, HELP, FATAL };

struct Case {
    const char* name;
    bool plugin;                    // run as a plug-in: argv is the engine's command line
    std::vector<std::string> args;  // after argv[0]
    Outcome outcome;
    const char* message;  // error or fatal text (a substring), "" for none
    bool flag;            // value of -test_flag after a successful parse
    const char* text;     // value of -test_text after a successful parse
};

// Each case starts from reset options. For example, "write-once same bool" sets the flag to 1 bare
// and then to 1 again, so the rule accepts it. "number too large" passes 4294967296, which is
// above the 2..1073741824 range.
const Case kCases[] = {
    {"empty", false, {}, PARSED, "", false, "dflt"},
    {"bool absent value", false, {"-test_flag"}, PARSED, "", true, "dflt"},
    {"bool 1", false, {"-test_flag", "1"}, PARSED, "", true, "dflt"},
    {"bool 0", false, {"-test_flag", "0"}, PARSED, "", false, "dflt"},
    {"bool then option", false, {"-test_flag", "-test_text", "x"}, PARSED, "", true, "x"},
    {"bool neither", false, {"-test_flag", "yes"}, ERROR, "option -test_flag takes 0 or 1, not \"yes\"", false, ""},
    {"bool 2", false, {"-test_flag", "2"}, ERROR, "takes 0 or 1", false, ""},
    {"string takes next element", false, {"-test_text", "-test_flag"}, PARSED, "", false, "-test_flag"},
    {"string empty value", false, {"-test_text", ""}, PARSED, "", false, ""},
    {"string missing value", false, {"-test_text"}, ERROR, "option -test_text needs a value", false, ""},
    {"write-once same bool", false, {"-test_flag", "-test_flag", "1"}, PARSED, "", true, "dflt"},
    {"write-once same text", false, {"-test_text", "a", "-test_text", "a"}, PARSED, "", false, "a"},
    {"write-once other text", false, {"-test_text", "a", "-test_text", "b"}, FATAL,
     "option -test_text can be given once: it holds \"a\" and cannot take \"b\"", false, ""},
    {"write-once other bool", false, {"-test_flag", "0", "-test_flag"}, FATAL, "can be given once", false, ""},
    {"help", false, {"-h"}, HELP, "", false, ""},
    {"help long", false, {"-test_flag", "-help", "-nonsense"}, HELP, "", false, ""},
    {"unknown option", false, {"-nonsense"}, ERROR, "unknown option -nonsense", false, ""},
    {"bare element", false, {"image.so"}, ERROR, "unexpected element \"image.so\" where an option is expected",
     false, ""},
    {"lone dash", false, {"-"}, ERROR, "unexpected element \"-\"", false, ""},
    {"first error wins", false, {"-nonsense", "-test_flag", "yes"}, ERROR, "unknown option -nonsense", false, ""},
    {"disabled family", false, {"-test_supported"}, ERROR,
     "option -test_supported needs the developer switch -duz_developer as the first option", false, ""},
    {"never enabled family", false, {"-duz_developer", "-test_other"}, ERROR, "unknown option -test_other", false,
     ""},
    {"developer switch", false, {"-duz_developer", "-test_supported", "-test_flag"}, PARSED, "", true, "dflt"},
    {"developer switch late", false, {"-test_flag", "-duz_developer"}, ERROR,
     "the developer switch -duz_developer must be the first option", false, ""},
    {"number", false, {"-max_sec", "64"}, PARSED, "", false, "dflt"},
    {"number not a number", false, {"-max_sec", "lots"}, ERROR,
     "option -max_sec takes a number from 2 to 1073741824, not \"lots\"", false, ""},
    {"number too small", false, {"-max_rtn", "1"}, ERROR, "takes a number from 2", false, ""},
    {"number too large", false, {"-max_sym", "4294967296"}, ERROR, "takes a number", false, ""},
    // Plug-in: argv[0] is the engine, then its options, "-t", the tool, its options, "--", the app.
    {"plugin tool part", true, {"-engine_opt", "-t", "/x/tool.so", "-test_text", "v", "--", "app", "-test_flag"},
     PARSED, "", false, "v"},
    {"plugin no tool options", true, {"-t", "tool.so", "--", "app"}, PARSED, "", false, "dflt"},
    {"plugin help", true, {"-t", "tool.so", "-h", "--", "app"}, HELP, "", false, ""},
    {"plugin error", true, {"-t", "tool.so", "stray", "--", "app"}, ERROR, "unexpected element \"stray\"", false,
     ""},
    {"plugin no -t", true, {"--", "app"}, FATAL, "no tool part", false, ""},
    {"plugin no path", true, {"-t"}, FATAL, "no tool part", false, ""},
    {"plugin path is --", true, {"-t", "--", "app"}, FATAL, "no tool part", false, ""},
    {"plugin no --", true, {"-t", "tool.so", "-test_flag"}, FATAL, "no tool part", false, ""},
};

// Runs DUZ_Init on a fresh option state.
bool RunInit(const Case& c) {
    DUZ_ResetKnobsForTesting();
    // argv[0] tells the two modes apart: the engine's path for a plug-in, the tool's path
    // otherwise. The parser skips it in either case.
    std::vector<std::string> words = {c.plugin ? "/bin/duz" : "/bin/tool"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings' own buffers, so words must stay unchanged and alive until
    // DUZ_Init returns.
    for (std::string& w : words) argv.push_back(w.data());
    // The null terminator is not counted in argc, which is taken from words.size().
    argv.push_back(nullptr);
    static int engine;
    // A non-null engine pointer makes DUZ_Init read argv as the engine's command line. Only the
    // address of the static is used, and the pointer is cleared again so later tests parse as a
    // plain tool.
    ClientInt()->engine = c.plugin ? &engine : nullptr;
    bool result = DUZ_Init(static_cast<int>(words.size()), argv.data());
    ClientInt()->engine = nullptr;
    return result;
}

// FATAL cases are matched by EXPECT_EXIT, with c.message used as a regular expression on the
// child's stderr. The parent's state is left untouched.
TEST(KnobDeathTest, CommandLines) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.outcome == FATAL) {
            EXPECT_EXIT(RunInit(c), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), c.message);
            continue;
        }
        // Both streams are captured so the test can check that errors go to stderr only, and HELP
        // writes nothing to either stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool result = RunInit(c);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << "the parser never writes on standard output";
        EXPECT_EQ(result, c.outcome != PARSED);
        if (c.outcome == ERROR) {
            EXPECT_EQ(err.rfind("DUZ ERROR: ", 0), 0u) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            // Exactly one newline, at the very end, means exactly one error line. In "first error
            // wins", -nonsense is reported and the later bad bool value is not.
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "only the first error is reported: " << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.outcome == PARSED) {
            EXPECT_EQ(KnobTestFlag.Value(), c.flag);
            EXPECT_EQ(KnobTestText.Value(), c.text);
        }
    }
    // Resetting leaves the default values for the tests that follow, whatever the last case set.
    DUZ_ResetKnobsForTesting();
}

TEST(Knob, InitStartsTheKit) {
    // The test main ran DUZ_Init as a tool does.
    EXPECT_TRUE(DUZ_Initialized());
    // After the default initialization, error messages are on and warnings, phases and info are
    // off.
    EXPECT_FALSE(MessageTypeWarning.on());
    EXPECT_FALSE(MessageTypePhase.on());
    EXPECT_FALSE(MessageTypeInfo.on());
    EXPECT_TRUE(MessageTypeError.on());
}

TEST(Knob, NumberAndDefaults) {
    DUZ_ResetKnobsForTesting();
    EXPECT_EQ(KnobMaxSec.Value(), 16384u);
    EXPECT_TRUE(KnobRecycle.Value());
    EXPECT_FALSE(KnobJitRoutines.Value());
    // Each element is a writable array because DUZ_Init takes char*, not const char*.
    char a0[] = "tool", a1[] = "-max_sec", a2[] = "0064", a3[] = "-max_sec", a4[] = "64";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    // "0064" and "64" are the same number: accepted by the write-once rule.
    EXPECT_FALSE(DUZ_Init(5, argv));
    EXPECT_EQ(KnobMaxSec.Value(), 64u);
    DUZ_ResetKnobsForTesting();
}

// The summary's lines for one option.
std::string Entry(const std::string& name, const std::string& def, const std::string& purpose) {
    // The entry has no trailing newline. The summary joins entries with "\n" and does not end with
    // one.
    return "-" + name + "  [default " + def + "]\n    " + purpose;
}

TEST(Knob, SummaryListsEnabledFamiliesByNameUnderTheirHeaders) {
    DUZ_ResetKnobsForTesting();
    const std::string summary = KNOB_BASE::StringKnobSummary();
    // Kit entries appear in name order, max_rtn, max_sec, max_sym, recycle, recycle_rtn, each
    // separated from the next by one newline.
    const std::string kit = "Kit controls\n" + Entry("max_rtn", "16384", "Initial capacity of the routine pool") +
                            "\n" + Entry("max_sec", "16384", "Initial capacity of the section pool") + "\n" +
                            Entry("max_sym", "16384", "Initial capacity of the symbol pool") + "\n" +
                            Entry("recycle", "1", "Reuse freed stripe elements") + "\n" +
                            Entry("recycle_rtn", "1", "Reuse freed rtn");
    EXPECT_NE(summary.find(kit), std::string::npos) << summary;
    EXPECT_NE(summary.back(), '\n');
    // Families by name, each header once; "duztool:sym" under its comment when one is registered.
    size_t tool = summary.find("Tool controls\n");
    // With an empty purpose, Entry ends at the purpose's indentation, so it matches jit_routines
    // whatever its purpose text is.
    size_t sym = summary.find(Entry("jit_routines", "0", ""));
    size_t kitAt = summary.find("Kit controls\n");
    ASSERT_NE(tool, std::string::npos);
    ASSERT_NE(sym, std::string::npos);
    EXPECT_LT(tool, sym);
    EXPECT_LT(sym, kitAt);
    // A second search starting after the first "Kit controls" finds nothing, so the header is
    // printed once.
    EXPECT_EQ(summary.find("Kit controls", kitAt + 1), std::string::npos);
    EXPECT_NE(summary.find(Entry("test_text", "dflt", "a text for the tests")), std::string::npos);
    // Disabled families are not listed until the developer switch is given.
    EXPECT_EQ(summary.find("test_supported"), std::string::npos);
    EXPECT_EQ(summary.find("test_other"), std::string::npos);
    char a0[] = "tool", a1[] = "-duz_developer";
    char* argv[] = {a0, a1, nullptr};
    // The developer switch alone parses cleanly, which reveals the "supported" family in later
    // summaries.
    EXPECT_FALSE(DUZ_Init(2, argv));
    const std::string developer = KNOB_BASE::StringKnobSummary();
    // The supported family comes after a blank line, and its header is followed directly by its
    // first entry.
    size_t supported = developer.find("\n\nSupported controls\n-");
    ASSERT_NE(supported, std::string::npos) << developer;
    EXPECT_GT(developer.find(Entry("test_supported", "0", "a developer flag")), supported) << developer;
    EXPECT_EQ(developer.find("test_other"), std::string::npos);
    DUZ_ResetKnobsForTesting();
}

// Called with 1 so the assertion fails. ASSERTX reports the asserted expression's text.
[[maybe_unused]] void MisusedOperation(int value) { ASSERTX(value == 2); }
// ASSERT prints its own message in place of the expression text.
[[maybe_unused]] void MisnamedOperation() { ASSERT(false, "Trying to destroy a non empty RTN"); }

// A fatal assertion prints "DUZ FATAL: ", the path, the line, the function name, then the text,
// and exits with 2. The [^ ]* part lets the path's directory vary.
TEST(KitFatalDeathTest, LayoutNamesFileFunctionLineAndText) {
    EXPECT_EXIT(MisusedOperation(1), testing::ExitedWithCode(2),
                "^DUZ FATAL: [^ ]*knob_test\\.cpp:[0-9]+: MisusedOperation: assertion failed: value == 2\n$");
    EXPECT_EXIT(MisnamedOperation(), testing::ExitedWithCode(2),
                "MisnamedOperation: Trying to destroy a non empty RTN\n$");
    // DUZ_FatalError prints no location, only its own prefix and the text. The parentheses are
    // escaped because the expectation is a regular expression.
    EXPECT_EXIT(DUZ_FatalError("Unknown or invalid property used in IMG_HasProperty()"),
                testing::ExitedWithCode(2), "^DUZ FATAL ERROR: Unknown or invalid property used in IMG_HasProperty\\(\\)\n$");
}
}  // namespace
