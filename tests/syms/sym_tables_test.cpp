// The regular-symbol list of compiled programs and libraries compared with what readelf reads
// from them, the reading rules on hand-made tables, and the files whose tables are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "duz/messages.h"
#include "support/run_process.h"
#include "syms_test_util.h"

namespace {

std::string Readelf(const std::string& options, const std::string& path) {
    std::vector<std::string> argv = Command(SYMS_READELF, options);
    argv.push_back(path);
    return RunProcess({.argv = argv}).out;
}

// ----- what readelf says ----------------------------------------------------------------------

struct ElfSym {
    UINT64 value;
    UINT64 size;
    std::string type;
    std::string bind;
    std::string ndx;
    std::string name;
};

UINT64 Number(const std::string& text) { return std::stoull(text, nullptr, text.rfind("0x", 0) == 0 ? 16 : 10); }

// readelf -s -W: the entries of each symbol table, by table name, in table order.
std::map<std::string, std::vector<ElfSym>> ReadelfSymbols(const std::string& path) {
    std::map<std::string, std::vector<ElfSym>> tables;
    std::istringstream in(Readelf("-s -W", path));
    static const std::regex header(R"(^Symbol table '([^']+)' contains)");
    static const std::regex row(
        R"(^\s*(\d+):\s+([0-9a-f]+)\s+(\d+|0x[0-9a-f]+)\s+(\S+(?: \S+)?)\s+(LOCAL|GLOBAL|WEAK|UNIQUE|<[^>]+>)\s+\S+\s+(\S+) ?(.*)$)");
    std::string line, table;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, header)) {
            table = m[1];
        } else if (!table.empty() && std::regex_match(line, m, row)) {
            tables[table].push_back(ElfSym{std::stoull(m[2], nullptr, 16), Number(m[3]), m[4], m[5], m[6], m[7]});
        }
    }
    return tables;
}

struct ElfSection {
    UINT64 address;
    UINT64 size;
};

std::map<std::string, ElfSection> ReadelfSections(const std::string& path) {
    std::map<std::string, ElfSection> secs;
    std::istringstream in(Readelf("-S -W", path));
    static const std::regex row(R"(\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))");
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, row)) secs.emplace(m[1], ElfSection{std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
    return secs;
}

// The symbol indices of the relocations of ".rela.plt", in order.
std::vector<UINT32> ReadelfPltRelocations(const std::string& path) {
    std::vector<UINT32> symIndices;
    std::istringstream in(Readelf("-r -W", path));
    static const std::regex header(R"(^Relocation section '([^']+)')");
    static const std::regex row(R"(^([0-9a-f]+)\s+([0-9a-f]+)\s+R_X86_64_JUMP_SLOT)");
    std::string line, section;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, header))
            section = m[1];
        else if (section == ".rela.plt" && std::regex_search(line, m, row))
            symIndices.push_back(static_cast<UINT32>(std::stoull(m[2], nullptr, 16) >> 32));
    }
    return symIndices;
}

// readelf shows a dynamic symbol with its version ("name@VERS" or "name@@VERS"); the string
// table holds the name alone.
std::string WithoutVersion(const std::string& name) { return name.substr(0, name.find('@')); }

bool Readable(const ElfSym& s) {
    return s.type == "FUNC" && s.ndx != "UND" && !s.name.empty() && s.name[0] != '.' && s.name[0] != '$';
}

// The list the image model should make: the stubs of ".plt" (when it has the lazy layout), the
// defined functions of ".dynsym", then those of ".symtab" not seen yet, in address order.
std::vector<SymRow> ExpectedSymbols(const std::string& path, bool lazyPlt) {
    const auto tables = ReadelfSymbols(path);
    const UINT64 fileSize = std::filesystem::file_size(path);
    auto sized = [&](UINT64 size) { return static_cast<UINT32>(size <= fileSize ? size : 0); };
    std::vector<SymRow> rows;
    const std::vector<ElfSym> none;
    const auto& dynsym = tables.count(".dynsym") ? tables.at(".dynsym") : none;
    const auto& symtab = tables.count(".symtab") ? tables.at(".symtab") : none;

    if (lazyPlt) {
        const ElfSection plt = ReadelfSections(path).at(".plt");
        const std::vector<UINT32> relocs = ReadelfPltRelocations(path);
        EXPECT_EQ(plt.size / 16 - 1, relocs.size()) << "one stub per jump slot";
        for (size_t k = 1; k <= relocs.size() && relocs[k - 1] < dynsym.size(); ++k) {
            const ElfSym& target = dynsym[relocs[k - 1]];
            rows.push_back(SymRow{WithoutVersion(target.name) + "@plt", plt.address + 16 * k, 16, true, target.bind == "GLOBAL"});
        }
    }
    std::set<std::pair<std::string, UINT64>> seen;
    for (const ElfSym& s : dynsym) {
        const std::string name = WithoutVersion(s.name);
        if (Readable(s) && seen.emplace(name, s.value).second)
            rows.push_back(SymRow{name, s.value, sized(s.size), true, s.bind == "GLOBAL"});
    }
    for (const ElfSym& s : symtab)
        if (Readable(s) && seen.emplace(s.name, s.value).second)
            rows.push_back(SymRow{s.name, s.value, sized(s.size), false, s.bind == "GLOBAL"});
    std::stable_sort(rows.begin(), rows.end(), [](const SymRow& a, const SymRow& b) { return a.address < b.address; });
    return rows;
}

bool Has(const std::vector<SymRow>& rows, const std::string& name, bool dynamic) {
    return std::any_of(rows.begin(), rows.end(), [&](const SymRow& r) { return r.name == name && r.dynamic == dynamic; });
}

// ----- compiled programs and libraries --------------------------------------------------------

struct CompiledCase {
    const char* file;
    bool lazyPlt;                     // ".plt" has the lazy-binding layout: one symbol per stub
    std::vector<std::string> dynamic;  // names that must be in the list as dynamic symbols
    std::vector<std::string> regular;  // names that must be in the list, not dynamic
};
void PrintTo(const CompiledCase& c, std::ostream* os) { *os << c.file; }

class CompiledImages : public SymsTest, public ::testing::WithParamInterface<CompiledCase> {};

TEST_P(CompiledImages, ListMatchesReadelf) {
    const CompiledCase& c = GetParam();
    const std::string path = Fixture(c.file);
    const std::vector<SymRow> rows = SymbolsOf(path);
    EXPECT_EQ(rows, ExpectedSymbols(path, c.lazyPlt));
    for (const std::string& name : c.dynamic) EXPECT_TRUE(Has(rows, name, true)) << name;
    for (const std::string& name : c.regular) EXPECT_TRUE(Has(rows, name, false)) << name;
    if (!c.lazyPlt) {
        for (const SymRow& r : rows) EXPECT_FALSE(r.name.ends_with("@plt")) << r.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Syms, CompiledImages,
    ::testing::Values(
        CompiledCase{"syms_lib.so",
                     true,
                     {"puts@plt", "printf@plt", "syms_lib_global", "syms_lib_weak", "syms_versioned"},
                     {"syms_lib_local", "syms_versioned@VERS_1", "syms_versioned@@VERS_2", "syms_lib_old"}},
        CompiledCase{"syms_main", true, {"puts@plt", "printf@plt", "syms_lib_global@plt"}, {"main_local", "main_weak", "main"}},
        CompiledCase{"syms_main_nopie", true, {"puts@plt", "syms_lib_global@plt"}, {"main_local", "main"}},
        CompiledCase{"syms_lib_ibt.so", false, {"syms_lib_global"}, {"syms_lib_local"}},  // stubs begin with endbr64
        CompiledCase{"syms_static", false, {}, {"static_local", "main"}},  // no lazy stubs: no entry 0
        CompiledCase{"syms_x32.so", false, {"x32_global", "x32_weak"}, {"x32_local"}},  // ELF class 32
        CompiledCase{"syms_x32.o", false, {}, {"x32_global", "x32_weak", "x32_local"}}),
    [](const ::testing::TestParamInfo<CompiledCase>& info) {
        std::string name = info.param.file;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

TEST_F(SymsTest, SymbolsKeepTheirEntryAndFlags) {
    OpenedImage image(Fixture("syms_lib.so"));
    ASSERT_TRUE(image.valid());
    SYM weak = IMG_FindRegsymByName(image.img(), "syms_lib_weak");
    SYM plt = IMG_FindRegsymByName(image.img(), "puts@plt");
    ASSERT_TRUE(SYM_Valid(weak));
    ASSERT_TRUE(SYM_Valid(plt));
    for (SYM sym : {weak, plt}) {
        EXPECT_TRUE(SYM_original(sym));
        EXPECT_EQ(SYM_type(sym), VAL_TYPE_RTN);
        EXPECT_EQ(SYM_state(sym), SYM_STATE_RAW);
        EXPECT_EQ(SYM_ifunc_type(sym), SYM_IFUNC_TYPE_NONE);
    }
    EXPECT_FALSE(SYM_global(weak));
    EXPECT_TRUE(SYM_global(plt));
    EXPECT_EQ(SYM_Index(plt), SEC_index_i(IMG_FindSecByName(image.img(), ".plt")));
    EXPECT_EQ(IMG_NumDynsym(image.img()), 0u);
    EXPECT_EQ(SEC_state(IMG_FindSecByName(image.img(), ".dynsym")), SEC_STATE_COOKED);
    EXPECT_EQ(SEC_state(IMG_FindSecByName(image.img(), ".symtab")), SEC_STATE_COOKED);
}

TEST(SymsOff, WithoutSymbolReadingNothingIsRead) {
    // A fresh process whose symbol reading was never switched on.
    EXPECT_EXIT(
        {
            // Routine discovery may still make symbols of its own; none comes from a table.
            OpenedImage image(Fixture("syms_lib.so"));
            if (!image.valid()) std::exit(1);
            for (SYM sym = IMG_regsym_head(image.img()); SYM_valid(sym); sym = SYM_next(sym))
                if (SYM_original(sym)) std::exit(1);
            std::exit(SEC_state(IMG_FindSecByName(image.img(), ".symtab")) == SEC_STATE_RAW_I ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ----- hand-made tables -----------------------------------------------------------------------

struct TableCase {
    const char* file;
    std::vector<SymRow> expected;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.file; }

class HandMadeTables : public SymsTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(HandMadeTables, ReadAsTheRulesSay) { EXPECT_EQ(SymbolsOf(Generated(GetParam().file)), GetParam().expected); }

UINT32 GeneratedFileSize(const char* name) { return static_cast<UINT32>(std::filesystem::file_size(Generated(name))); }

INSTANTIATE_TEST_SUITE_P(
    Syms, HandMadeTables,
    ::testing::Values(
        // One symbol per (name, address): the dynamic one wins; a second address is a second
        // symbol; repeats within one table count once.
        TableCase{"repeats",
                  {{"both", 0x1010, 8, true, true},
                   {"both", 0x1018, 8, false, true},
                   {"twice", 0x1020, 8, true, true},
                   {"twice", 0x1028, 8, false, true},
                   {"two", 0x1030, 8, false, true},
                   {"two", 0x1038, 8, false, true}}},
        // Only defined functions whose names begin with neither '.' nor '$'; binding; sizes up
        // to the file's size.
        TableCase{"kinds",
                  {{"global_fn", 0x1030, 8, false, true},
                   {"weak_fn", 0x1038, 8, false, false},
                   {"local_fn", 0x1040, 8, false, false},
                   {"size_file", 0x1050, GeneratedFileSize("kinds"), false, true},
                   {"size_over", 0x1058, 0, false, true},
                   {"abs_fn", 0x5000, 8, false, true}}},
        // Address order; equal addresses keep the dynamic symbol first, then table order.
        TableCase{"unsorted",
                  {{"r_low", 0x1000, 8, false, true},
                   {"d_same", 0x1040, 8, true, true},
                   {"r_same1", 0x1040, 8, false, true},
                   {"r_same2", 0x1040, 8, false, true},
                   {"r_mid", 0x1060, 8, false, true},
                   {"d_late", 0x1080, 8, true, true},
                   {"r_high", 0x1090, 8, false, true}}},
        TableCase{"repeat_orders",
                  {{"eq", 0x1040, 1, true, true},
                   {"ab", 0x1050, 1, true, true},
                   {"a", 0x1050, 3, true, true},
                   {"z", 0x1050, 6, false, true},
                   {"abc", 0x1050, 5, false, true},
                   {"b", 0x1050, 7, false, true},
                   {"name", 0x1060, 2, false, true},
                   {"name", 0x1070, 1, false, true}}},
        TableCase{"no_tables", {}},
        // No ".dynsym": no stubs either, though ".plt" is there.
        TableCase{"only_symtab", {{"reg_a", 0x1040, 8, false, true}, {"reg_b", 0x1050, 8, false, true}}},
        // ELF class 32: 16-byte entries, and never stub symbols.
        TableCase{"elf32",
                  {{"dyn_a", 0x1020, 8, true, true},
                   {"dyn_b", 0x1030, 8, true, true},
                   {"reg_a", 0x1040, 8, false, true},
                   {"reg_b", 0x1050, 8, false, true},
                   {"weak32", 0x1060, 4, false, false}}},
        // Names outside the string table, or without their NUL in it, are passed over.
        TableCase{"name_beyond_strtab", {{"dyn_a", 0x1020, 8, true, true}, {"reg_b", 0x1050, 8, false, true}}},
        TableCase{"name_without_nul",
                  {{"dyn_a", 0x1020, 8, true, true}, {"dyn_b", 0x1030, 8, true, true}, {"reg_a", 0x1040, 8, false, true}}},
        // Names overlapping in one long string, whose copies would outgrow the file many times:
        // the table is passed over.
        TableCase{"names_overlap", {{"dyn_a", 0x1020, 8, true, true}, {"dyn_b", 0x1030, 8, true, true}}},
        // The same in ".dynsym" beside a sound ".plt": the table is passed over, its stubs stay.
        TableCase{"dynsym_names_overlap_plt",
                  {{"f@plt", 0x2010, 16, true, true}, {"g@plt", 0x2020, 16, true, false}, {"h@plt", 0x2030, 16, true, true}}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.file); });

TEST_F(SymsTest, AddressesFarApartAreAllKept) {
    std::vector<SymRow> rows = SymbolsOf(Generated("far_apart"));
    std::multiset<std::string> names;
    for (const SymRow& r : rows) names.insert(r.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"top", "low", "mid", "one", "mid2"}));
}

namespace {
// Pages of [data, data + size) that are present in this process's page tables.
size_t PresentPages(const void* data, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) / page;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size - 1) / page;
    FILE* pagemap = std::fopen("/proc/self/pagemap", "rb");
    if (pagemap == nullptr) return 0;
    size_t present = 0;
    for (uintptr_t p = first; p <= last; ++p) {
        uint64_t entry = 0;
        if (std::fseek(pagemap, static_cast<long>(p * sizeof entry), SEEK_SET) != 0 ||
            std::fread(&entry, sizeof entry, 1, pagemap) != 1)
            break;
        present += (entry >> 63) & 1;
    }
    std::fclose(pagemap);
    return present;
}
}  // namespace

// Once the symbols are made, the pages of the tables go back to the system (every symbol has
// its own copy of its name); their bytes read the same when they are looked at again.
TEST_F(SymsTest, TablePagesGoBackOnceTheSymbolsAreMade) {
    const std::string path = Generated("names_one_hash");
    OpenedImage image(path);
    ASSERT_TRUE(image.valid());
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SEC> tables;
    for (const char* name : {".symtab", ".strtab"}) {
        SCOPED_TRACE(name);
        const SEC sec = IMG_FindSecByName(image.img(), name);
        ASSERT_TRUE(SEC_Valid(sec));
        ASSERT_GT(SEC_Size(sec), 16u * 4096u);
        // At most the pages shared with a neighbour (reading one page maps its neighbours too).
        EXPECT_LE(PresentPages(SEC_Data(sec), SEC_Size(sec)), 2u);
        tables.push_back(sec);
    }
    for (const SEC sec : tables) {
        SCOPED_TRACE(SEC_Name(sec));
        EXPECT_EQ(std::memcmp(SEC_Data(sec), file.data() + SEC_offset_i(sec), SEC_Size(sec)), 0);
    }
    EXPECT_EQ(IMG_NumRegsym(image.img()), 200000u);
}

// The processor time of the calling thread, in seconds.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Names and addresses that a file may choose freely do not slow the repeat test down: 200,000
// pairs chosen so that a hash of (name, address) made of std::hash of the name and a multiple of
// the address gives them all one value are read in about the processor time of 200,000 pairs of
// the same names at addresses as scattered (a table hashed so would take thousands of times as
// long). The two are read in turn, up to three times while the chosen pairs take more than 3x,
// and the best times count, so that the machine's load weighs on both alike.
TEST_F(SymsTest, ChosenNamesAreReadQuickly) {
    const std::string chosen = Generated("names_one_hash"), plain = Generated("names_plain");
    auto seconds = [](const std::string& path) {
        const double start = ThreadSeconds();
        EXPECT_EQ(SymbolsOf(path).size(), 200000u) << path;
        return ThreadSeconds() - start;
    };
    double bestChosen = 1e9, bestPlain = 1e9;
    for (int round = 0; round < 3; ++round) {
        bestPlain = std::min(bestPlain, seconds(plain));
        bestChosen = std::min(bestChosen, seconds(chosen));
        if (bestChosen < 3 * bestPlain || bestChosen > 30 * bestPlain) break;  // no load gives 30x
    }
    EXPECT_LT(bestChosen, 3 * bestPlain) << "chosen pairs " << bestChosen << " s, plain pairs " << bestPlain << " s";
}

std::vector<std::string> sinkTexts;
void CollectSink(const std::string& category, const std::string& text) { sinkTexts.push_back(category + ":" + text); }

TEST_F(SymsTest, MissingTablesAreReportedToTheSink) {
    sinkTexts.clear();
    DUZ_SetMessageSink(CollectSink);
    std::vector<SymRow> rows = SymbolsOf(Generated("no_tables"));
    DUZ_SetMessageSink(nullptr);
    EXPECT_TRUE(rows.empty());
    for (const char* text : {"IMAGE:No valid .dynsym section was found\n", "IMAGE:No valid .symtab section was found\n"})
        EXPECT_NE(std::find(sinkTexts.begin(), sinkTexts.end(), text), sinkTexts.end()) << text;
}

// A separate debug file keeps the header of .dynsym but none of its bytes: that table is passed
// over with a message, and the symbols come from .symtab.
TEST_F(SymsTest, TableWithoutBytesInTheFileIsPassedOver) {
    sinkTexts.clear();
    DUZ_SetMessageSink(CollectSink);
    std::vector<SymRow> rows = SymbolsOf(Fixture("syms_main.debug"));
    DUZ_SetMessageSink(nullptr);
    EXPECT_NE(std::find(sinkTexts.begin(), sinkTexts.end(), "IMAGE:.dynsym has no bytes in the file\n"), sinkTexts.end());
    EXPECT_NE(std::find_if(rows.begin(), rows.end(), [](const SymRow& r) { return r.name == "main"; }), rows.end());
    for (const SymRow& r : rows) EXPECT_FALSE(r.dynamic) << r.name;
}

// Files whose tables or sections lie beyond the file are refused by the reader, never read.
TEST_F(SymsTest, TablesBeyondTheFileAreRefused) {
    for (const char* file : {"symtab_beyond_file", "symtab_huge", "strtab_beyond_file", "dynstr_beyond_file",
                             "plt_beyond_file", "plt_relocs_beyond_file"}) {
        OpenedImage image(Generated(file));
        EXPECT_FALSE(image.valid()) << file;
    }
}

// The tables are read only through the reader's view of the file: a table whose bytes the
// image's bytes do not hold is passed over, even when a section record points past them.
TEST_F(SymsTest, TableOutsideTheImageBytesIsPassedOver) {
    std::vector<UINT8> bytes(256, 0);
    static Elf64_Sym entries[2] = {{}, {1, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1, 0x1000, 8}};
    Elf64_Shdr symtabHeader{};
    symtabHeader.sh_type = SHT_SYMTAB;
    symtabHeader.sh_entsize = sizeof(Elf64_Sym);
    symtabHeader.sh_link = 2;
    const char names[] = "\0f";
    std::memcpy(bytes.data() + 64, names, sizeof names);

    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "in-memory", bytes.data(), bytes.size());
    auto addSection = [&](const char* name, UINT32 index, UINT64 offset, const UINT8* data, UINT64 size, SEC_TYPE type,
                          const Elf64_Shdr* h) {
        SEC sec = SEC_Alloc();
        SEC_InitOriginalSec(sec, name, index, 0, offset, size, data, 8, false, true, h);
        SEC_type_Set(sec, type);
        SEC_cooked_Set(sec, true);
        SEC_Append(sec, img);
    };
    addSection(".symtab", 1, 0x1000, reinterpret_cast<const UINT8*>(entries), sizeof entries, SEC_TYPE_REGSYM, &symtabHeader);
    addSection(".strtab", 2, 64, bytes.data() + 64, sizeof names, SEC_TYPE_SYMSTR, nullptr);

    sinkTexts.clear();
    DUZ_SetMessageSink(CollectSink);
    std::map<SYM, ADDRINT> ifuncs;
    CookRegsym(img, &ifuncs);
    DUZ_SetMessageSink(nullptr);
    EXPECT_FALSE(SYM_valid(IMG_regsym_head(img)));
    ASSERT_FALSE(sinkTexts.empty());
    EXPECT_NE(sinkTexts.back().find("lies outside the file"), std::string::npos) << sinkTexts.back();
    IMG_start_address(img) = nullptr;  // the bytes are the test's own
    IMG_Destroy(img);
}

TEST_F(SymsTest, CookedTablesAreTraced) {
    MessageTypePhase.Enable(true);
    ::testing::internal::CaptureStderr();
    SymbolsOf(Fixture("syms_lib.so"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    MessageTypePhase.Enable(false);
    const size_t dynsymEntries = ReadelfSymbols(Fixture("syms_lib.so")).at(".dynsym").size();
    EXPECT_NE(err.find(",.dynsym] with " + std::to_string(dynsymEntries) + " symbols\n"), std::string::npos) << err;
    EXPECT_NE(err.find("cooked sec["), std::string::npos) << err;
}

// ----- tables that break the rules --------------------------------------------------------------

struct BrokenCase {
    const char* file;
    const char* function;
    const char* text;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.file; }

class BrokenTables : public SymsTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenTables, StopWithTheBrokenCondition) {
    const BrokenCase& c = GetParam();
    EXPECT_EXIT(OpenedImage image(Generated(c.file)), ::testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS),
                ::testing::AllOf(::testing::HasSubstr(c.function), ::testing::HasSubstr(c.text)));
}

INSTANTIATE_TEST_SUITE_P(
    Syms, BrokenTables,
    ::testing::Values(
        BrokenCase{"dynsym_kind", "CookRegsym", "assertion failed: SEC_type(sec_dynsym) == SEC_TYPE_DYNSYM\n"},
        BrokenCase{"no_dynstr", "CookRegsym", "assertion failed: SEC_valid(sec_dynstr)\n"},
        BrokenCase{"dynstr_kind", "CookRegsym", "assertion failed: SEC_type(sec_dynstr) == SEC_TYPE_DYNSTR\n"},
        BrokenCase{"symtab_kind", "CookRegsym", "assertion failed: SEC_type(sec_symtab) == SEC_TYPE_REGSYM\n"},
        BrokenCase{"no_strtab", "CookRegsym", "assertion failed: SEC_valid(sec_strtab)\n"},
        BrokenCase{"strtab_kind", "CookRegsym", "assertion failed: SEC_type(sec_strtab) == SEC_TYPE_SYMSTR\n"},
        BrokenCase{"symtab_link", "CookSymSec", "assertion failed: shdr->sh_link == SEC_index_i(sec_strtab)\n"},
        BrokenCase{"dynsym_link", "CookSymSec", "assertion failed: shdr->sh_link == SEC_index_i(sec_strtab)\n"},
        BrokenCase{"symtab_partial_entry", "CookSymSec",
                   "assertion failed: count * sizeof(SYMBOL_TYPE) == SEC_size_i(sec_symtab)\n"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.file); });

TEST_F(SymsTest, TablesAreCookedOnce) {
    auto cookAgain = [] {
        OpenedImage image(Fixture("syms_lib.so"));
        std::map<SYM, ADDRINT> ifuncs;
        CookRegsym(image.img(), &ifuncs);
    };
    EXPECT_EXIT(cookAgain(),
        ::testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS),
        ::testing::HasSubstr("assertion failed: SEC_state(sec_symtab) == SEC_STATE_RAW_I\n"));
}

// ----- data markers and the orders ------------------------------------------------------------

TEST_F(SymsTest, DataMarkers) {
    struct {
        const char* name;
        VAL_TYPE kind;
        bool marker;
    } cases[] = {
        {"$d", VAL_TYPE_RTN, true},     {"$d.rodata", VAL_TYPE_NONE, true}, {"object", VAL_TYPE_DATA, true},
        {"$x", VAL_TYPE_DATA, true},    {"$x", VAL_TYPE_RTN, false},        {"$", VAL_TYPE_RTN, false},
        {"", VAL_TYPE_RTN, false},      {"d$d", VAL_TYPE_RTN, false},       {"$D", VAL_TYPE_NONE, false},
    };
    for (const auto& c : cases) {
        SYM sym = SYM_Alloc();
        SYM_Init(sym, c.kind, false, SYM_IFUNC_TYPE_NONE, c.name, 0, 0x1000, 0, nullptr, true, true, 0);
        EXPECT_EQ(SYM_IsDataMarker(sym), c.marker) << "'" << c.name << "' kind " << c.kind;
        SYM_Free(sym);
    }
}

TEST_F(SymsTest, AddressOrderAndSeenOrder) {
    struct {
        ADDRINT a, b;
        bool before;
    } addresses[] = {
        {0x10, 0x20, true}, {0x20, 0x10, false}, {0x10, 0x10, false},
        {0x0, 0x7fffffffffffffffull, true},
        {0xfffffffffffffff0ull, 0x10, true},  // 2^63 or more apart: the signed difference decides
    };
    for (const auto& c : addresses) {
        SYM a = SYM_Alloc(), b = SYM_Alloc();
        SYM_Init(a, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "a", 0, c.a, 0, nullptr, true, true, 0);
        SYM_Init(b, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "b", 0, c.b, 0, nullptr, true, true, 0);
        EXPECT_EQ(CompareSyms(a, b), c.before) << std::hex << c.a << " " << c.b;
        SYM_Free(a);
        SYM_Free(b);
    }
    struct {
        SYM_NAME_ADDR a, b;
        bool before;
    } pairs[] = {
        {{"b", 1}, {"a", 2}, true},  {{"a", 2}, {"b", 1}, false}, {{"ab", 1}, {"abc", 1}, true},
        {{"abc", 1}, {"ab", 1}, false}, {{"x", 1}, {"x", 1}, false},
    };
    for (const auto& c : pairs) EXPECT_EQ(c.a < c.b, c.before) << c.a.name << " " << c.b.name;
}

}  // namespace
