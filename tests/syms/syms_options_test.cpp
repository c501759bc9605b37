// The options of symbol processing on Marvolt's command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/run_process.h"
#include "syms_test_util.h"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Marvolt with the arguments, separated by blanks.
Outcome RunMarvolt(const std::string& args) {
    // Returns the exit code with standard output and standard error apart, which the tests check
    // separately.
    const ProcessResult r = RunProcess({.argv = Command(SYMS_MARVOLT, args)});
    return {r.exitCode, r.out, r.err};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Searching again from one past each match counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(SymsOptions, HelpListsTheFamilyOnce) {
    Outcome o = RunMarvolt("-h");
    // The help text goes to standard error and the run ends with status 255.
    EXPECT_EQ(o.status, 255);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(Count(o.err, "Symbols controls"), 1u) << o.err;
    for (const char* option : {"-unrestricted_rtn_size", "-short_name", "-ignore_debug_info", "-reduce_rtn_size_mode"})
        EXPECT_EQ(Count(o.err, std::string("\n") + option + " "), 1u) << option;
    EXPECT_EQ(Count(o.err, "disable_plt_syms"), 0u) << "listed only with the developer switch";
}

TEST(SymsOptions, CommandLines) {
    const std::string prog = Fixture("syms_main");
    // Cases prefixed with this switch may use -disable_plt_syms; without it that option fails with
    // 255.
    const std::string dev = DUZ_DEVELOPER_SWITCH;
    struct {
        std::string args;
        int status;
        bool stubRoutines;  // the listing names routines "<target>@plt"
    } cases[] = {
        {"-i " + prog, 0, true},
        {"-unrestricted_rtn_size -short_name -ignore_debug_info -reduce_rtn_size_mode never -i " + prog, 0, true},
        {"-unrestricted_rtn_size 1 -short_name 0 -reduce_rtn_size_mode always -i " + prog, 0, true},
        {"-disable_plt_syms -i " + prog, 255, false},
        {dev + " -disable_plt_syms -i " + prog, 0, false},
        {dev + " -disable_plt_syms 0 -no_relocs -i " + prog, 0, true},
    };
    for (const auto& c : cases) {
        Outcome o = RunMarvolt(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        // The fixture's puts call shows as a "puts@plt" routine only while stub symbols are on.
        EXPECT_EQ(o.out.find("puts@plt") != std::string::npos, c.stubRoutines) << c.args;
    }
}

}  // namespace
