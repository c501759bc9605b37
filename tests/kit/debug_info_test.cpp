// The debug-information reader by path, against fixtures built by the test build and against
// what addr2line and nm say about them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/messages.h"
#include "support/run_process.h"

namespace {
std::string Fixture(const std::string& name) { return std::string(KIT_FIXTURE_DIR) + "/" + name; }

std::vector<std::string> RunLines(const std::vector<std::string>& argv) { return OutputLines(RunProcess({.argv = argv})); }

std::string Hex(UINT64 v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Function symbols of the file: name -> (address, size).
std::map<std::string, std::pair<UINT64, UINT64>> FunctionSymbols(const std::string& path) {
    std::map<std::string, std::pair<UINT64, UINT64>> syms;
    for (const std::string& line : RunLines({KIT_NM, "-S", "--defined-only", path})) {
        std::istringstream in(line);
        std::string addr, size, type, name;
        if (!(in >> addr >> size >> type >> name) || (type != "T" && type != "t")) continue;
        syms[name] = {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return syms;
}

// "file:line" as addr2line prints it for each address ("??:0" or "??:?" when unknown), without
// its discriminator note.
std::vector<std::string> Addr2Line(const std::string& path, const std::vector<UINT64>& addresses) {
    std::vector<std::string> command = {KIT_ADDR2LINE, "-e", path};
    for (UINT64 a : addresses) command.push_back(Hex(a));
    std::vector<std::string> lines = RunLines(command);
    for (std::string& l : lines)
        if (size_t d = l.find(" (discriminator"); d != std::string::npos) l.resize(d);
    return lines;
}

std::string Ours(DEBUG_INFO_FILE& dbg, UINT64 address) {
    INT32 line = -7, column = -7;
    std::string file;
    if (!dbg.SourceLocation(address, &column, &line, &file)) {
        EXPECT_EQ(line, -7);
        EXPECT_EQ(file, "");
        return "??";
    }
    EXPECT_GE(column, 0);
    return file + ":" + std::to_string(line);
}

struct Readable {
    const char* file;
    std::vector<const char*> names;  // among the subprograms, at their symbol's address
    // addr2line of binutils 2.40 takes DWARF 5 file numbers one too low: lines of code from an
    // included file are compared only in DWARF 4.
    bool dwarf5;
};

const Readable kReadable[] = {
    {"kit_dbg_c_O0", {"main", "c_func", "with_nested", "helper", "square", "header_func"}, true},
    {"kit_dbg_c_O2", {"main", "c_func", "with_nested", "helper", "header_func"}, true},
    {"kit_dbg_c_dwarf4", {"main", "c_func", "with_nested", "helper", "header_func"}, false},
    {"kit_dbg_c_noaranges", {"main", "c_func", "with_nested", "helper", "header_func"}, false},
    {"kit_dbg_cxx_O0", {"main", "_ZN2ns1S6memberEi", "_Z7checkedi", "_Z11local_classi"}, true},
    {"kit_dbg_cxx_O2", {"main", "_ZN2ns1S6memberEi", "_Z7checkedi", "_Z11local_classi"}, true},
    {"kit_dbg_cxx_dwarf4", {"main", "_ZN2ns1S6memberEi", "_Z7checkedi", "_Z11local_classi"}, false},
    {"kit_dbg_noaranges", {"main", "_ZN2ns1S6memberEi", "_Z7checkedi", "_Z11local_classi"}, true},
};

const std::string kMainFile = std::string(KIT_SOURCE_DIR) + "/fixtures/kit_debug_fixture.";

TEST(DebugInfo, SubprogramsMatchTheSymbolsAndLinesMatchAddr2line) {
    for (const Readable& r : kReadable) {
        SCOPED_TRACE(r.file);
        const std::string path = Fixture(r.file);
        DEBUG_INFO_FILE dbg(path);
        ASSERT_TRUE(dbg.Valid());
        std::map<UINT64, SymbolDebugInfo> subs = {{1, {"stale", 1, 1}}};
        ASSERT_TRUE(dbg.Subprograms(subs));
        auto syms = FunctionSymbols(path);
        std::set<std::string> names;
        std::vector<UINT64> addresses;
        for (const auto& [key, info] : subs) {
            EXPECT_EQ(key, info.address);
            EXPECT_GT(info.size, 0u) << info.name;
            names.insert(info.name);
            // Where a symbol of the same name exists, the subprogram starts where it does; its
            // size matches too unless the compiler moved a cold part away.
            if (auto s = syms.find(info.name); s != syms.end()) {
                EXPECT_EQ(info.address, s->second.first) << info.name;
                if (!syms.count(info.name + ".cold")) {
                    EXPECT_EQ(info.size, s->second.second) << info.name;
                }
            }
            for (UINT64 a = info.address; a < info.address + info.size; ++a) addresses.push_back(a);
        }
        for (const char* n : r.names) EXPECT_TRUE(names.count(n)) << n;
        EXPECT_FALSE(names.count("stale"));
        // Every byte of every subprogram, plus addresses outside all units: start-up code.
        for (const char* outside : {"_init", "_start"})
            if (syms.count(outside)) addresses.push_back(syms[outside].first);
        std::vector<std::string> expected = Addr2Line(path, addresses);
        ASSERT_EQ(expected.size(), addresses.size());
        int compared = 0;
        for (size_t i = 0; i < addresses.size(); ++i) {
            std::string theirs = expected[i].rfind("??:", 0) == 0 ? "??" : expected[i];
            std::string ours = Ours(dbg, addresses[i]);
            if (r.dwarf5 && ours.rfind(kMainFile + "c", 0) != 0) continue;  // .c or .cpp
            EXPECT_EQ(ours, theirs) << Hex(addresses[i]);
            ++compared;
        }
        // Code of the header: named from the compilation directory, whatever the DWARF version.
        if (auto h = syms.find("header_func"); h != syms.end()) {
            EXPECT_EQ(Ours(dbg, h->second.first).rfind(kMainFile + "h:", 0), 0u);
        }
        EXPECT_GT(compared, 50);
    }
}

TEST(DebugInfo, ColdPartIsNotTheEntry) {
    // checked(int) has a hot and a cold range: the entry's range gives address and size.
    for (const char* file : {"kit_dbg_cxx_O2", "kit_dbg_cxx_dwarf4", "kit_dbg_noaranges"}) {
        SCOPED_TRACE(file);
        auto syms = FunctionSymbols(Fixture(file));
        ASSERT_TRUE(syms.count("_Z7checkedi.cold")) << "the compiler no longer splits the fixture";
        DEBUG_INFO_FILE dbg(Fixture(file));
        std::map<UINT64, SymbolDebugInfo> subs;
        ASSERT_TRUE(dbg.Subprograms(subs));
        auto hot = subs.find(syms["_Z7checkedi"].first);
        ASSERT_NE(hot, subs.end());
        EXPECT_EQ(hot->second.name, "_Z7checkedi");
        EXPECT_EQ(hot->second.size, syms["_Z7checkedi"].second);
        EXPECT_EQ(subs.count(syms["_Z7checkedi.cold"].first), 0u);
    }
}

TEST(DebugInfo, SubprogramRulesOnHandWrittenEntries) {
    const std::string path = Fixture("kit_dbg_handmade");
    auto labels = FunctionSymbols(path);  // the fixture's labels are local symbols of size 0
    for (const std::string& line : RunLines({KIT_NM, "--defined-only", path})) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name) labels[name] = {std::stoull(addr, nullptr, 16), 0};
    }
    auto range = [&](const char* from, const char* to, const char* name) {
        UINT64 low = labels.at(from).first;
        return std::make_pair(low, SymbolDebugInfo{name, low, labels.at(to).first - low});
    };
    // The entry's range; the first range without an entry; the linkage name; definitions in
    // a lexical block of a C function and in a structure. Skipped: a declaration, an abstract
    // inline instance, a subprogram without a name, one the linker discarded (address 0).
    const std::map<UINT64, SymbolDebugInfo> expected = {
        range("hot_start", "hot_end", "split_func"),
        range("second_a", "second_a_end", "first_range_func"),
        range("plain_start", "plain_end", "plain_func"),
        range("linked_start", "linked_end", "_Z6linkedv"),
        range("outer_start", "outer_end", "outer"),
        range("inner_start", "inner_end", "inner"),
        range("member_start", "member_end", "member"),
    };
    DEBUG_INFO_FILE dbg(path);
    std::map<UINT64, SymbolDebugInfo> subs;
    ASSERT_TRUE(dbg.Subprograms(subs));
    ASSERT_EQ(subs.size(), expected.size());
    for (const auto& [key, want] : expected) {
        auto got = subs.find(key);
        ASSERT_NE(got, subs.end()) << want.name;
        EXPECT_EQ(got->second.name, want.name);
        EXPECT_EQ(got->second.address, want.address) << want.name;
        EXPECT_EQ(got->second.size, want.size) << want.name;
    }
}

std::vector<std::string> warnings;
void Collect(const std::string& category, const std::string& text) { warnings.push_back(category + ": " + text); }

TEST(DebugInfo, UnitsSharingTablesAsCompilersWriteThemAreRead) {
    // Type units share their unit's abbreviation table and line program; link-time optimisation
    // gives several units; clang names lists by index and writes no .debug_aranges (the units'
    // ranges give the lines). The reader's bounds on libdw's work leave them whole: every
    // function's subprogram, a line of the source file at its start, nothing said. (addr2line
    // names these files' sources otherwise, so it is no measure here.)
    // The member function's definition names its declaration (in the unit's copy of the type,
    // not in the type unit) as its specification; link-time optimisation keeps only a clone.
    const std::vector<const char*> all = {"main", "_Z7checkedi", "_Z11local_classi", "_ZN2ns1S6memberEi"};
    const std::vector<const char*> lto = {"main", "_Z7checkedi", "_Z11local_classi"};
    const std::pair<const char*, const std::vector<const char*>&> files[] = {
        {"kit_dbg_cxx_types", all}, {"kit_dbg_cxx_types_dwarf4", all}, {"kit_dbg_cxx_lto", lto},
        {"kit_dbg_clang", all},     {"kit_dbg_clang_dwarf4", all},
    };
    DUZ_SetMessageSink(Collect);
    for (const auto& [file, names] : files) {
        SCOPED_TRACE(file);
        warnings.clear();
        const std::string path = Fixture(file);
        DEBUG_INFO_FILE dbg(path);
        std::map<UINT64, SymbolDebugInfo> subs;
        ASSERT_TRUE(dbg.Subprograms(subs));
        std::map<std::string, UINT64> starts;
        for (const auto& [address, info] : subs) starts[info.name] = address;
        for (const char* name : names) {
            ASSERT_TRUE(starts.count(name)) << name;
            const std::string where = Ours(dbg, starts[name]);
            EXPECT_EQ(where.rfind(kMainFile + "cpp:", 0), 0u) << name << " " << where;
            EXPECT_NE(where, kMainFile + "cpp:0") << name;
        }
        EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    DUZ_SetMessageSink(nullptr);
}

TEST(DebugInfo, SplitFilesAreNotOpened) {
    // The skeleton unit names its split file by a path the file under reading chooses; here it
    // is a named pipe, whose open would wait for a writer. The skeleton's line table still gives
    // the lines. (A reader that opens the pipe is ended by the alarm.)
    const std::string path = Fixture("kit_dbg_split");
    ASSERT_EQ(access((path + ".dwo").c_str(), F_OK), 0) << "the fixture's named pipe is missing";
    alarm(20);
    DEBUG_INFO_FILE dbg(path);
    std::map<UINT64, SymbolDebugInfo> subs;
    dbg.Subprograms(subs);
    const auto syms = FunctionSymbols(path);
    ASSERT_TRUE(syms.count("main"));
    EXPECT_EQ(Ours(dbg, syms.at("main").first).rfind(kMainFile + "c:", 0), 0u);
    alarm(0);
}

TEST(DebugInfo, UnreadableFilesGiveNothing) {
    for (const char* file : {"kit_dbg_stripped", "kit_dbg_object.o", "kit_dbg_truncated", "no_such_file",
                             "kit_dbg_junk_info", "kit_dbg_junk_abbrev"}) {
        SCOPED_TRACE(file);
        DEBUG_INFO_FILE dbg(Fixture(file));
        std::map<UINT64, SymbolDebugInfo> subs;
        EXPECT_FALSE(dbg.Subprograms(subs));
        INT32 line = -7;
        std::string name;
        for (UINT64 a : {0x0ull, 0x1000ull, 0x1139ull, 0x1280ull, ~0ull}) {
            EXPECT_FALSE(dbg.SourceLocation(a, nullptr, &line, &name)) << Hex(a);
            EXPECT_EQ(name, "");
        }
    }
}
}  // namespace
