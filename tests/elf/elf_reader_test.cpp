// The ELF reader: refusals, header variants, the classification table, ELF32 copies, program
// headers, ".got" and ".dynamic" values, GNU property notes.
#include <cstring>
#include <string>
#include <vector>

#include "elf/elf_test_util.h"
#include "image_model/elf_reader.h"

namespace {

// Replaces each '@' in the case text with the temporary file's path. The next search starts just
// past the inserted path, so an '@' inside the path itself is never replaced again. For example,
// "Could not open @\n" with path "/tmp/x" gives "Could not open /tmp/x\n".
std::string WithPath(std::string text, const std::string& path) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
        text.replace(at, 1, path);
    return text;
}

// Every refused file gives the invalid handle, says why to the sink, leaves no image open, and
// takes back what it made: no image or section record stays in use, no mapping or file
// descriptor stays.
TEST(ElfReader, RefusedFilesSayWhyAndReleaseEverything) {
    // Each refused case writes its bytes to a file of its own. It then checks that opening the
    // file changes no count of images, sections or descriptors and leaves nothing mapped.
    for (const RefusedCase& c : RefusedCases()) {
        SCOPED_TRACE(c.name);
        TempElf file(c.name, c.bytes);
        // The record and descriptor counts are taken before the open, so anything the refusal
        // leaves behind shows up as a difference afterwards.
        const uint32_t imagesBefore = ImgArrayBase.Used();
        const uint32_t sectionsBefore = SecArrayBase.Used();
        const size_t descriptorsBefore = OpenDescriptors();
        SinkRecorder sink;
        const IMG img = IMG_Open(file.path());
        EXPECT_FALSE(IMG_Valid(img));
        if (IMG_Valid(img)) IMG_Close(img);  // so that the next case still runs
        EXPECT_FALSE(IMG_Valid(GetOpenImg()));
        EXPECT_EQ(ImgArrayBase.Used(), imagesBefore);
        EXPECT_EQ(SecArrayBase.Used(), sectionsBefore);
        EXPECT_FALSE(IsMapped(file.path()));
        EXPECT_EQ(OpenDescriptors(), descriptorsBefore);

        // A case's text may carry '@' for the file's path, which is only known once the temporary
        // file exists.
        const std::string expected = WithPath(c.text, file.path());
        bool found = false;
        // Any text of the case's category may match. A prefix-only case needs a text that starts
        // with the expected one (rfind at position 0 is the starts-with test); every other case
        // needs an exact match.
        for (const std::string& text : sink.Texts(c.category))
            found = found || (c.prefixOnly ? text.rfind(expected, 0) == 0 : text == expected);
        EXPECT_TRUE(found) << "expected " << c.category << ": " << expected;
        if (c.prefixOnly) {
            // The unknown-type text ends with the image's name.
            bool named = false;
            // The prefix-only texts must also name this file, followed by a newline, somewhere
            // after " in ".
            for (const std::string& text : sink.Texts(c.category))
                named = named || text.find(" in " + file.path() + "\n") != std::string::npos;
            EXPECT_TRUE(named);
        }
    }
}

// Paths that name no file to read: the sink is told what is wrong with the path, and no file
// descriptor stays open.
TEST(ElfReader, PathsWithoutAFileAreRefused) {
    // A file name that is never created under the test's temporary directory, so the open fails
    // for lack of a file.
    const std::string missing = ::testing::TempDir() + "no_such_file_here";
    const std::string directory = ::testing::TempDir();
    // Each path is paired with the one warning text the sink must receive, newline included.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {missing, "Could not open input file " + missing + "\n"},
        {directory, "Input executable " + directory + " is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t descriptorsBefore = OpenDescriptors();
        SinkRecorder sink;
        EXPECT_FALSE(IMG_Valid(IMG_Open(c.path)));
        // Exactly one WARNING text is expected, so an extra warning fails the case as well as a
        // wrong one.
        EXPECT_EQ(sink.Texts("WARNING"), std::vector<std::string>{c.text});
        EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    }
}

// Accepted header variants: no program-header entry size, another EI_CLASS than 1, a gap before
// the program headers (a warning only).
TEST(ElfReader, HeaderVariantsThatAreRead) {
    // elfclass32 says whether the reader should treat the file as ELF32. warnings lists only the
    // gap warnings; other warnings are filtered out below.
    struct Case {
        const char* name;
        ElfBuilder builder;
        bool elfclass32;
        std::vector<std::string> warnings;
    };
    ElfBuilder relocatable;  // e_phentsize 0, e_phnum 0
    // A relocatable file with one executable section holding a single byte, so it has no program
    // headers at all.
    relocatable.Add({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .data = {0xc3}});
    // Each variant starts from the same small executable; gap32 is built as ELF32 by passing true.
    ElfBuilder class0 = SmallExecutable(), class3 = SmallExecutable(), gap64 = SmallExecutable(),
               gap32 = SmallExecutable(true);
    class0.eiClass = 0xff;  // neither 1 nor 2: read as ELF64
    class3.eiClass = 3;
    // Putting the program headers at 0x1000 leaves room between the end of the ELF header and the
    // table. That room is 0x40 bytes in for ELF64 and 0x34 for ELF32, as the expected texts show.
    // The two texts print phoff with different widths.
    gap64.phoffOverride = 0x1000;
    gap32.phoffOverride = 0x1000;
    ElfBuilder none = SmallExecutable();
    // ELFCLASSNONE is read as ELF64 too, like 0xff and 3: no copied 32-bit headers are expected.
    none.eiClass = ELFCLASSNONE;
    const std::vector<Case> cases = {
        {"relocatable", relocatable, false, {}},
        {"class_none", none, false, {}},
        {"class_ff", class0, false, {}},
        {"class_3", class3, false, {}},
        {"elf32", SmallExecutable(true), true, {}},
        {"gap64", gap64, false, {"really an assert: unexpected gap between ehsize (0x40) and phoff (0x000001000)\n"}},
        {"gap32", gap32, true, {"really an assert: unexpected gap between ehsize (0x34) and phoff (0x1000)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempElf file(c.name, c.builder.Build());
        SinkRecorder sink;
        IMG img = LoadImage(file.path());
        ASSERT_TRUE(IMG_Valid(img));
        EXPECT_EQ(IMG_elfclass32(img), c.elfclass32);
        // A converted array of 64-bit section headers exists exactly when the file is ELF32.
        EXPECT_EQ(IMG_converted_shdrs(img) != nullptr, c.elfclass32);
        std::vector<std::string> gaps;
        // Only warnings that start with "really an assert" are kept, so other warnings the reader
        // may give do not affect this comparison.
        for (const std::string& t : sink.Texts("WARNING"))
            if (t.rfind("really an assert", 0) == 0) gaps.push_back(t);
        EXPECT_EQ(gaps, c.warnings);
        DropImage(img);
    }
}

// The section list follows the section header table: e_shnum sections, the null entry first,
// names and indices in order; each section's header is its own (in the mapping, or the 64-bit
// copy of an ELF32 file).
TEST(ElfReader, SectionListFollowsTheTable) {
    for (bool elf32 : {false, true}) {
        SCOPED_TRACE(elf32 ? "elf32" : "elf64");
        // Build fills the layout with where it placed things: the section header table's offset
        // and each section's file offset.
        ElfBuilder::Layout layout;
        TempElf file(elf32 ? "list32" : "list64", SmallExecutable(elf32).Build(&layout));
        IMG img = LoadImage(file.path());
        ASSERT_TRUE(IMG_Valid(img));
        // The names in table order, starting with the null entry's empty name.
        const std::vector<std::string> names = {"", ".text", ".data", ".bss", ".comment", ".shstrtab"};
        std::vector<std::string> seen;
        UINT32 index = 0;
        // Walks the section list while counting indices alongside, so each section's recorded
        // index and position in the list must agree.
        for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec), ++index) {
            seen.push_back(SEC_Name(sec));
            EXPECT_EQ(SEC_index_i(sec), index);
            EXPECT_EQ(SEC_state(sec), SEC_STATE_RAW_I);
            // When the layout holds no offset for an index, the section's offset is expected to be
            // 0. The size check also keeps the vector read in bounds.
            EXPECT_EQ(SEC_offset_i(sec), layout.secOffset.size() > index ? layout.secOffset[index] : 0) << index;
            if (elf32) {
                // For ELF32 the section's header is the entry at the same index in the converted
                // 64-bit copy.
                EXPECT_EQ(SEC_shdr(sec), IMG_converted_shdrs(img) + index);
            } else {
                // For ELF64 the header pointer must lie in the mapping itself, at shoff plus index
                // times the 64-byte entry size, with no copy made.
                EXPECT_EQ(reinterpret_cast<const UINT8*>(SEC_shdr(sec)),
                          static_cast<const UINT8*>(IMG_start_address(img)) + layout.shoff + index * sizeof(Elf64_Shdr));
            }
        }
        EXPECT_EQ(seen, names);
        // The list's head is the null entry, and the image's first section is that same record.
        SEC null = IMG_SecHead(img);
        EXPECT_EQ(IMG_first_sec(img), null);
        EXPECT_EQ(SEC_type(null), SEC_TYPE_UNUSED);
        EXPECT_EQ(SEC_segment(null), SEGMENT_TYPE_NOTLOADED);
        // ".bss" gets no data pointer and is not on disk. ".text" counts as read-only, while
        // ".data" does not.
        EXPECT_EQ(SEC_data_i(FindSec(img, ".bss")), nullptr);
        EXPECT_FALSE(SEC_on_disk(FindSec(img, ".bss")));
        EXPECT_TRUE(SEC_readonly(FindSec(img, ".text")));
        EXPECT_FALSE(SEC_readonly(FindSec(img, ".data")));
        // The data pointer reaches the section's bytes in the mapping: byte 5 of this executable's
        // ".text" is 0xc3.
        EXPECT_EQ(SEC_data_i(FindSec(img, ".text"))[5], 0xc3);
        EXPECT_EQ(IMG_type(img), IMG_TYPE_STATIC);
        EXPECT_EQ(IMG_entry(img), 0x401000u);
        DropImage(img);
    }
}

// The values are chosen at the top of the 32-bit range. 0x80000000 must widen to 0x80000000, not
// to a sign-extended 64-bit value, and 0xffffffff likewise.
TEST(ElfReader, ConvertsElf32HeadersFieldByField) {
    Elf32_Shdr s{1, 2, 0xffffffff, 0xfffffff0, 0x80000000, 0x7fffffff, 7, 8, 0x10, 0x18};
    const Elf64_Shdr w = ConvertShdr(s);
    EXPECT_EQ(w.sh_name, 1u);
    EXPECT_EQ(w.sh_type, 2u);
    EXPECT_EQ(w.sh_flags, 0xffffffffull);
    EXPECT_EQ(w.sh_addr, 0xfffffff0ull);
    EXPECT_EQ(w.sh_offset, 0x80000000ull);
    EXPECT_EQ(w.sh_size, 0x7fffffffull);
    EXPECT_EQ(w.sh_link, 7u);
    EXPECT_EQ(w.sh_info, 8u);
    EXPECT_EQ(w.sh_addralign, 0x10u);
    EXPECT_EQ(w.sh_entsize, 0x18u);

    // In Elf32_Phdr p_flags comes after p_memsz, while Elf64_Phdr puts it right after p_type. The
    // aggregate here follows the 32-bit order, and the checks below show that the flags land in
    // their own field.
    Elf32_Phdr p{PT_LOAD, 0xfffff000, 0xffffffff, 0x80000001, 0x11, 0x22, PF_R | PF_X, 0x1000};
    const Elf64_Phdr q = ConvertPhdr(p);
    EXPECT_EQ(q.p_type, UINT32(PT_LOAD));
    EXPECT_EQ(q.p_flags, UINT32(PF_R | PF_X));
    EXPECT_EQ(q.p_offset, 0xfffff000ull);
    EXPECT_EQ(q.p_vaddr, 0xffffffffull);
    EXPECT_EQ(q.p_paddr, 0x80000001ull);
    EXPECT_EQ(q.p_filesz, 0x11u);
    EXPECT_EQ(q.p_memsz, 0x22u);
    EXPECT_EQ(q.p_align, 0x1000u);

    Elf32_Ehdr e{};
    // A nonzero last identification byte shows the whole 16-byte identification is copied, not
    // just the leading bytes.
    std::memcpy(e.e_ident, "\x7f" "ELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x09", EI_NIDENT);
    e.e_type = ET_EXEC;
    e.e_machine = EM_X86_64;
    e.e_version = 1;
    e.e_entry = 0xffffffff;
    e.e_phoff = 52;
    e.e_shoff = 0x80000000;
    e.e_flags = 0x5;
    e.e_ehsize = 52;
    e.e_phentsize = 32;
    e.e_phnum = 3;
    e.e_shentsize = 40;
    e.e_shnum = 9;
    e.e_shstrndx = 8;
    const Elf64_Ehdr f = ConvertEhdr(e);
    EXPECT_EQ(std::memcmp(f.e_ident, e.e_ident, EI_NIDENT), 0);
    EXPECT_EQ(f.e_entry, 0xffffffffull);
    EXPECT_EQ(f.e_phoff, 52u);
    EXPECT_EQ(f.e_shoff, 0x80000000ull);
    EXPECT_EQ(f.e_flags, 5u);
    EXPECT_EQ(f.e_ehsize, 52);  // sizes stay those of the ELF32 form
    EXPECT_EQ(f.e_phentsize, 32);
    EXPECT_EQ(f.e_shentsize, 40);
    EXPECT_EQ(f.e_phnum, 3);
    EXPECT_EQ(f.e_shnum, 9);
    EXPECT_EQ(f.e_shstrndx, 8);
}

// The classification rows, through the classifier itself. The text segment is [0x1000, 0x2000).
TEST(ElfReader, ClassificationTable) {
    // Each row gives one section header's type, flags, entry size and address, the file's class
    // and vdso flag, and the expected type, segment and cooked flag. A row may instead give a
    // refusal prefix.
    struct Row {
        UINT32 type;
        UINT64 flags;
        const char* name;
        UINT64 entsize;
        UINT64 addr;
        bool elf32;
        bool vdso;
        SEC_TYPE secType;
        SEGMENT_TYPE segment;
        bool cooked;
        const char* refusal;  // start of the refusal text, or null
    };
    // Short names for the flag bits, so that the rows fit on one line.
    constexpr UINT64 A = SHF_ALLOC, W = SHF_WRITE, X = SHF_EXECINSTR;
    // The text segment is half-open, so "in" (0x1800) falls inside it and "end" (0x2000) does not.
    // For example, ".got" with SHF_ALLOC|SHF_WRITE is classed into the text segment at 0x1800 but
    // into the data segment at 0x2000.
    constexpr UINT64 in = 0x1800, end = 0x2000;
    // Refused rows are only checked for their refusal text, so these type and segment values are
    // never compared.
    const SEC_TYPE none = SEC_TYPE_INVALID;
    const SEGMENT_TYPE noSeg = SEGMENT_TYPE_INVALID;
    // Rows that share a name show which input decides the result. ".got" without SHF_ALLOC becomes
    // a comment that is not loaded. ".symtab" needs entry size 24 in ELF64 and 16 in ELF32, and 24
    // in ELF32 is refused. ".fake_shstrtab" is accepted only for a vdso. An allocated ".strtab" is
    // refused, but an allocated ".dynstr" is not.
    const std::vector<Row> rows = {
        {SHT_NULL, 0, "", 0, 0, false, false, SEC_TYPE_UNUSED, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, A | X, ".text", 0, in, false, false, SEC_TYPE_EXEC, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_INIT_ARRAY, X, ".got", 0, end, false, false, SEC_TYPE_EXEC, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_PROGBITS, A | W, ".sbss", 0, in, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_DATA, false, nullptr},
        {SHT_PROGBITS, 0, ".sbss", 0, 0, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_DATA, false, nullptr},
        {SHT_PROGBITS, A | W, ".got", 0, in, false, false, SEC_TYPE_GOT, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_PROGBITS, A | W, ".got", 0, end, false, false, SEC_TYPE_GOT, SEGMENT_TYPE_DATA, true, nullptr},
        {SHT_PROGBITS, 0, ".got", 0, in, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, A, ".opd", 0, end, false, false, SEC_TYPE_OPD, SEGMENT_TYPE_DATA, true, nullptr},
        {SHT_PROGBITS, A | W, ".stack", 0, in, false, false, SEC_TYPE_STACK, SEGMENT_TYPE_STACK, false, nullptr},
        {SHT_FINI_ARRAY, A | W, ".fini_array", 0, in, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_PREINIT_ARRAY, A | W, ".preinit_array", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_DATA, false, nullptr},
        {SHT_PROGBITS, 0, ".debug_info", 0, 0, false, false, SEC_TYPE_DEBUG, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, 0, ".debug_", 0, 0, false, false, SEC_TYPE_DEBUG, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, 0, ".debugx", 0, 0, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, 0, ".comment", 0, 0, false, false, SEC_TYPE_DEBUG, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_PROGBITS, A, ".comment", 0, in, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_PROGBITS, 0, ".note.GNU-stack", 0, 0, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_SYMTAB, 0, ".symtab", 24, 0, false, false, SEC_TYPE_REGSYM, SEGMENT_TYPE_NOTLOADED, true, nullptr},
        {SHT_SYMTAB, 0, ".symtab", 16, 0, true, false, SEC_TYPE_REGSYM, SEGMENT_TYPE_NOTLOADED, true, nullptr},
        {SHT_SYMTAB, 0, ".symtab", 24, 0, true, false, none, noSeg, false, "assertion failed: shs[i].sh_entsize"},
        {SHT_STRTAB, 0, ".shstrtab", 0, 0, false, false, SEC_TYPE_SECSTR, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_STRTAB, 0, ".fake_shstrtab", 0, 0, false, true, SEC_TYPE_SECSTR, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_STRTAB, 0, ".fake_shstrtab", 0, 0, false, false, none, noSeg, false, "strange section type for .fake_shstrtab\n"},
        {SHT_STRTAB, 0, ".strtab", 0, 0, false, false, SEC_TYPE_SYMSTR, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_STRTAB, 0, ".stabstr", 0, 0, false, false, SEC_TYPE_SYMSTR, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_STRTAB, 0, ".gnu.libstr", 0, 0, false, false, SEC_TYPE_SYMSTR, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_STRTAB, A, ".strtab", 0, in, false, false, none, noSeg, false, "assertion failed: !(shs[i].sh_flags & SHF_ALLOC)"},
        {SHT_STRTAB, A, ".dynstr", 0, in, false, false, SEC_TYPE_DYNSTR, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_STRTAB, A, ".dynstr", 0, end, false, false, SEC_TYPE_DYNSTR, SEGMENT_TYPE_DATA, false, nullptr},
        {SHT_RELA, A, ".rela.dyn", 24, in, false, false, SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_HASH, A, ".hash", 4, end, false, false, SEC_TYPE_HASH, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_DYNAMIC, A | W, ".dynamic", 16, end, false, false, SEC_TYPE_DYNAMIC, SEGMENT_TYPE_DATA, true, nullptr},
        {SHT_DYNAMIC, A | W, ".dynamic", 8, end, true, false, SEC_TYPE_DYNAMIC, SEGMENT_TYPE_DATA, true, nullptr},
        {SHT_DYNAMIC, A | W, ".dynamic", 8, end, false, false, none, noSeg, false, "assertion failed: shs[i].sh_entsize"},
        {SHT_NOTE, A, ".note.gnu.property", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_NOTE, 0, ".note.x", 0, 0, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_NOBITS, A | W, ".bss", 0, in, false, false, SEC_TYPE_BSS, SEGMENT_TYPE_BSS, false, nullptr},
        {SHT_REL, A, ".rel.dyn", 24, in, false, false, SEC_TYPE_DYNREL, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_REL, 0, ".rel.x", 24, 0, false, false, SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, true, nullptr},
        {SHT_REL, 0, ".rel.x", 8, 0, true, false, SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, true, nullptr},
        {SHT_DYNSYM, A, ".dynsym", 24, end, false, false, SEC_TYPE_DYNSYM, SEGMENT_TYPE_TEXT, true, nullptr},
        {SHT_DYNSYM, A, ".dynsym", 16, end, true, false, SEC_TYPE_DYNSYM, SEGMENT_TYPE_TEXT, true, nullptr},
        // Compact relative relocations: relocation tables like the others.
        {19, A, ".relr.dyn", 8, in, false, false, SEC_TYPE_DYNREL, SEGMENT_TYPE_TEXT, true, nullptr},
        {19, A, ".relr.dyn", 8, end, false, false, SEC_TYPE_DYNREL, SEGMENT_TYPE_DATA, true, nullptr},
        {19, 0, ".relr.x", 8, 0, false, false, SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, true, nullptr},
        {0x6fff4c01, 0, ".linker-options", 0, 0, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {0x6fff4c04, 0, ".deplibs", 0, 0, false, false, SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_GNU_HASH, A, ".gnu.hash", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_GNU_verdef, A, ".gnu.version_d", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_GNU_verneed, A, ".gnu.version_r", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_GNU_versym, A, ".gnu.version", 2, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_GNU_versym, A | W, ".gnu.version", 2, end, false, false, none, noSeg, false, "Sec name .gnu.version\n"},
        {SHT_GNU_LIBLIST, A, ".gnu.liblist", 0, in, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_NOTLOADED, false, nullptr},
        {SHT_X86_64_UNWIND, A, ".eh_frame", 0, end, false, false, SEC_TYPE_DATA, SEGMENT_TYPE_TEXT, false, nullptr},
        {SHT_SHLIB, 0, ".x", 0, 0, false, false, none, noSeg, false, "unknown section type 0xa for section 3 .x"},
        {13, 0, ".x", 0, 0, false, false, none, noSeg, false, "unknown section type 0xd"},
        {SHT_GROUP, 0, ".group", 4, 0, false, false, none, noSeg, false, "unknown section type 0x11"},
        {SHT_SYMTAB_SHNDX, 0, ".symtab_shndx", 4, 0, false, false, none, noSeg, false, "unknown section type 0x12"},
        {20, 0, ".x", 0, 0, false, false, none, noSeg, false, "unknown section type 0x14"},
        {0x6fff4c03, 0, ".llvm_addrsig", 0, 0, false, false, none, noSeg, false, "unknown section type 0x6fff4c03"},
    };
    // The fields are virtual address, file offset, file size and memory size, in that order. This
    // gives a text segment covering [0x1000, 0x2000).
    const IMG_SEGMENT text = {0x1000, 0x1000, 0x1000, 0x1000};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " type " + std::to_string(r.type));
        Elf64_Shdr shdr{};
        shdr.sh_type = r.type;
        shdr.sh_flags = r.flags;
        shdr.sh_addr = r.addr;
        shdr.sh_entsize = r.entsize;
        // The null entry is classified as section 0 and every other row as section 3, which is why
        // the SHT_SHLIB refusal names "section 3".
        const UINT32 index = r.type == SHT_NULL ? 0 : 3;
        // The classifier gets the index, the header, the name, the class, the vdso flag, the text
        // segment and an image name. It returns either a classification or a refusal text.
        const SEC_CLASSIFICATION c = ClassifySection({index, &shdr, r.name, r.elf32, r.vdso, text, "image"});
        if (r.refusal) {
            // rfind at position 0 checks that the refusal starts with the row's prefix, so texts
            // that carry more detail after it still match.
            EXPECT_EQ(c.refusal.rfind(r.refusal, 0), 0u) << c.refusal;
            continue;
        }
        // An accepted row must carry no refusal text at all.
        EXPECT_EQ(c.refusal, "");
        EXPECT_EQ(c.type, r.secType);
        EXPECT_EQ(c.segment, r.segment);
        EXPECT_EQ(c.cooked, r.cooked);
    }
}

// Compact relative relocations in whole files: the linker's ".relr.dyn" in a position-independent
// executable, and a loaded and an unloaded one written by the generator.
TEST(ElfReader, CompactRelocationsAreRelocationTables) {
    // The generator's fixture is always checked. The linker-built one is checked only when it is
    // present.
    std::vector<std::string> paths = {Fixture("elf_gen/ok_relr")};
    if (FixtureExists("elf_relr")) paths.push_back(Fixture("elf_relr"));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        IMG img = LoadImage(path);
        ASSERT_TRUE(IMG_Valid(img));
        SEC relr = FindSec(img, ".relr.dyn");
        ASSERT_TRUE(SEC_Valid(relr));
        EXPECT_EQ(SEC_type(relr), SEC_TYPE_DYNREL);
        EXPECT_EQ(SEC_segment(relr), SEGMENT_TYPE_TEXT);
        EXPECT_TRUE(SEC_cooked(relr));
        // Only the generator's fixture may also hold an unloaded ".relr.x", so its checks run only
        // when the section is found.
        SEC unloaded = FindSec(img, ".relr.x");
        if (SEC_Valid(unloaded)) {
            EXPECT_EQ(SEC_type(unloaded), SEC_TYPE_REGREL);
            EXPECT_EQ(SEC_segment(unloaded), SEGMENT_TYPE_NOTLOADED);
            EXPECT_TRUE(SEC_cooked(unloaded));
        }
        DropImage(img);
    }
}

// Program headers: text segment, data segments, regions, main region, warnings.
TEST(ElfReader, ProgramHeaders) {
    // Builds a PT_LOAD header whose physical address equals its virtual one. When no file size is
    // given (the all-ones default), the file size equals the memory size.
    auto load = [](UINT64 vaddr, UINT64 memsz, UINT32 flags, UINT64 offset = 0, UINT64 filesz = ~UINT64(0)) {
        Elf64_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_flags = flags;
        p.p_vaddr = p.p_paddr = vaddr;
        p.p_memsz = memsz;
        p.p_offset = offset;
        p.p_filesz = filesz == ~UINT64(0) ? memsz : filesz;
        return p;
    };
    // A header of the given type with every other field zero, for types that should not form
    // segments.
    auto other = [](UINT32 type) {
        Elf64_Phdr p{};
        p.p_type = type;
        return p;
    };
    // low and high are both inclusive. For example, a segment of memory size 0x100 at 0x600000
    // ends at 0x6000ff.
    struct Region {
        UINT64 low, high;
        bool operator==(const Region&) const = default;
    };
    // loadFlags and loadOffset go to the loader. text and data are the expected segments, regions
    // and main are the expected address ranges, and warnings are the expected WARNING texts.
    struct Case {
        const char* name;
        std::vector<Elf64_Phdr> phdrs;
        UINT32 loadFlags;
        UINT64 loadOffset;
        IMG_SEGMENT text;
        std::vector<IMG_SEGMENT> data;
        std::vector<Region> regions;
        Region main;
        std::vector<std::string> warnings;
    };
    const IMG_SEGMENT invalid = IMG_SEGMENT_INVALID;
    const UINT32 R = PF_R, RX = PF_R | PF_X, RW = PF_R | PF_W;
    // Its physical address is 0x1000 against a virtual address of 0x400000. The reader is expected
    // to record the delta of 0x3ff000.
    Elf64_Phdr shifted = load(0x400000, 0x1000, RX);
    shifted.p_paddr = 0x1000;
    // The no-data warning is added to the expectations below for cases that list no warnings of
    // their own.
    const std::string noData = "no data segment found - kernel?\n";
    // In two_code_segments the read-only segment at 0x400000 and the code segment at 0x401000
    // merge into one text segment. Its file size is 0x1000 + 0x2800 = 0x3800 and its memory size
    // is 0x1000 + 0x3000 = 0x4000. In later_segment_inside_shortens the read-only segment at
    // 0x401000 ends the text segment at 0x402000, giving size 0x2000 rather than 0x5000.
    const std::vector<Case> cases = {
        {"no_headers", {}, 0, 0, invalid, {}, {}, {0, 0}, {}},
        {"code_and_data",
         {load(0x400000, 0x2000, RX), load(0x600000, 0x100, RW, 0x2000, 0x10)},
         0, 0, {0x400000, 0, 0x2000, 0x2000}, {{0x600000, 0x2000, 0x10, 0x100}},
         {{0x400000, 0x6000ff}}, {0x400000, 0x6000ff}, {}},
        {"two_code_segments",
         {load(0x400000, 0x1000, R, 0, 0x1000), load(0x401000, 0x3000, RX, 0x1000, 0x2800), load(0x600000, 0x10, RW)},
         0, 0, {0x400000, 0, 0x3800, 0x4000}, {{0x600000, 0, 0x10, 0x10}},
         {{0x400000, 0x60000f}}, {0x400000, 0x60000f}, {}},
        {"later_segment_inside_shortens",
         {load(0x400000, 0x5000, RX, 0, 0x5000), load(0x401000, 0x1000, R, 0x1000, 0x1000), load(0x600000, 0x10, RW)},
         0, 0, {0x400000, 0, 0x2000, 0x2000}, {{0x600000, 0, 0x10, 0x10}},
         {{0x400000, 0x60000f}}, {0x400000, 0x60000f}, {}},
        // A later non-writable segment below the text segment moves its start down and keeps
        // its end.
        {"later_segment_below_extends_down",
         {load(0x401000, 0x1000, RX, 0x1000), load(0x400000, 0x800, R, 0, 0x800), load(0x600000, 0x10, RW)},
         0, 0, {0x400000, 0, 0x2000, 0x2000}, {{0x600000, 0, 0x10, 0x10}},
         {{0x400000, 0x60000f}}, {0x400000, 0x60000f}, {}},
        {"single_writable_segment",
         {load(0x400000, 0x1000, RW)},
         0, 0, {0x400000, 0, 0x1000, 0x1000}, {}, {{0x400000, 0x400fff}}, {0x400000, 0x400fff},
         {"single elf segment found\n", noData}},
        {"stack_and_data",
         {other(PT_GNU_STACK), load(0x600000, 0x100, RW)},
         0, 0, invalid, {{0x600000, 0, 0x100, 0x100}}, {{0x600000, 0x6000ff}}, {0x600000, 0x6000ff}, {}},
        {"ignored_types",
         {other(0x6474e551), other(0x70000001), other(PT_TLS), load(0x400000, 0x10, RX), load(0x600000, 0x10, RW)},
         0, 0, {0x400000, 0, 0x10, 0x10}, {{0x600000, 0, 0x10, 0x10}}, {{0x400000, 0x60000f}}, {0x400000, 0x60000f}, {}},
        {"same_start_first_counts",
         {load(0x400000, 0x3000, RX), load(0x400000, 0x1000, RW)},
         0, 0, {0x400000, 0, 0x3000, 0x3000}, {{0x400000, 0, 0x1000, 0x1000}}, {{0x400000, 0x402fff}},
         {0x400000, 0x402fff}, {}},
        {"load_offset",
         {load(0x1000, 0x1000, RX), load(0x3000, 0x100, RW)},
         0, 0x7f0000000000, {0x1000, 0, 0x1000, 0x1000}, {{0x3000, 0, 0x100, 0x100}},
         {{0x7f0000001000, 0x7f00000030ff}}, {0x7f0000001000, 0x7f00000030ff}, {}},
        {"physical_addresses_differ",
         {shifted, load(0x600000, 0x10, RW)},
         0, 0, {0x400000, 0, 0x1000, 0x1000}, {{0x600000, 0, 0x10, 0x10}}, {{0x400000, 0x60000f}},
         {0x400000, 0x60000f}, {"phys virt missmatch - kernel? delta:\n"}},
        // The main executable: touching ranges join, a gap starts a new region; the main region
        // holds the text segment's start, widened to the one that holds its end.
        {"main_executable_regions",
         {load(0x400000, 0x1000, R), load(0x401000, 0x1000, RX, 0x1000), load(0x403000, 0x100, RW), load(0x500000, 0x10, RW)},
         IMG_LOAD_MAIN_EXECUTABLE, 0, {0x400000, 0, 0x2000, 0x2000},
         {{0x403000, 0, 0x100, 0x100}, {0x500000, 0, 0x10, 0x10}},
         {{0x400000, 0x401fff}, {0x403000, 0x4030ff}, {0x500000, 0x50000f}}, {0x400000, 0x401fff}, {}},
        {"interpreter_text_spans_regions",
         {load(0x400000, 0x1000, RX), load(0x402000, 0x1000, R, 0x2000), load(0x600000, 0x10, RW)},
         IMG_LOAD_INTERPRETER, 0, {0x400000, 0, 0x3000, 0x3000}, {{0x600000, 0, 0x10, 0x10}},
         {{0x400000, 0x400fff}, {0x402000, 0x402fff}, {0x600000, 0x60000f}}, {0x400000, 0x402fff}, {}},
    };
    // Each case keeps the small executable's sections but replaces its program headers with the
    // case's own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfBuilder b = SmallExecutable();
        b.phdrs = c.phdrs;
        // A file without program headers is marked relocatable, and every other file is marked as
        // an executable.
        b.type = c.phdrs.empty() ? ET_REL : ET_EXEC;
        TempElf file(c.name, b.Build());
        SinkRecorder sink;
        // Only load_offset passes a load offset, and only the two region cases pass load flags.
        IMG img = LoadImage(file.path(), c.loadOffset, c.loadFlags);
        ASSERT_TRUE(IMG_Valid(img));
        const IMG_SEGMENT& t = IMG_text_segment(img);
        // Comparing the four fields as vectors reports all of them when any one differs.
        EXPECT_EQ(std::vector<UINT64>({t.seg_vaddr_i, t.seg_offset_i, t.seg_fsize_i, t.seg_vsize_i}),
                  std::vector<UINT64>({c.text.seg_vaddr_i, c.text.seg_offset_i, c.text.seg_fsize_i, c.text.seg_vsize_i}));
        // ASSERT rather than EXPECT, so that the loop below never indexes past the image's data
        // segments.
        ASSERT_EQ(IMG_num_data_segments(img), static_cast<INT32>(c.data.size()));
        for (size_t i = 0; i < c.data.size(); ++i) {
            const IMG_SEGMENT& d = IMG_data_segments(img)[i];
            EXPECT_EQ(std::vector<UINT64>({d.seg_vaddr_i, d.seg_offset_i, d.seg_fsize_i, d.seg_vsize_i}),
                      std::vector<UINT64>({c.data[i].seg_vaddr_i, c.data[i].seg_offset_i, c.data[i].seg_fsize_i,
                                           c.data[i].seg_vsize_i}));
        }
        std::vector<Region> regions;
        for (UINT32 i = 0; i < IMG_num_regions(img); ++i) {
            // Every region built from program headers carries the name "N/A".
            regions.push_back({IMG_regions(img)[i].low, IMG_regions(img)[i].high});
            EXPECT_STREQ(IMG_regions(img)[i].name, "N/A");
        }
        EXPECT_EQ(regions, c.regions);
        // The main region is the image's low and high address.
        EXPECT_EQ((Region{IMG_low_address(img), IMG_high_address(img)}), c.main);
        std::vector<std::string> warnings = sink.Texts("WARNING");
        std::vector<std::string> expected = c.warnings;
        // Cases that list warnings, such as single_writable_segment, include the no-data text
        // themselves. The file without headers expects no warning.
        if (c.data.empty() && !c.phdrs.empty() && c.warnings.empty()) expected.push_back(noData);
        EXPECT_EQ(warnings, expected);
        if (c.phdrs.empty()) {
            // Without program headers, even the small executable's code address is not in the
            // image.
            EXPECT_FALSE(IMG_IsAddressInImage(img, 0x401000));
        }
        // The delta is all ones except in the one case where physical and virtual addresses
        // differ: 0x400000 - 0x1000 = 0x3ff000.
        EXPECT_EQ(phys_virt_delta(img), std::string(c.name) == "physical_addresses_differ" ? 0x3ff000 : ~UINT64(0));
        DropImage(img);
    }
}

// A program-header count of PN_XNUM is no mark of extended numbering to the reader (the count
// in section 0's sh_info is not read) but a count like any other: with its 65,535 entries in the
// file, here the two real headers and then zeros (PT_NULL), the file is read with them. (Where
// they do not fit, the file is refused: "extended_phnum" among the refused files.)
TEST(ElfReader, ProgramHeaderCountPnXnumIsACount) {
    // In the ELF64 layout, e_phnum is at byte 56 of the file header and sh_info at byte 44 of a
    // section header.
    constexpr uint64_t kPhnum64 = 56, kShInfo = 44;
    ElfBuilder e = SmallExecutable();
    // Enough zero bytes for the remaining 65,533 program-header entries, 65,533 × 56 = 3,669,848
    // bytes. Together with the two real headers they fill all 65,535 entries that the count will
    // claim.
    const uint64_t rest = (PN_XNUM - 2) * sizeof(Elf64_Phdr);
    // Inserted first, so the zero section lands right after the two real program headers. The
    // assertion below checks this.
    e.sections.insert(e.sections.begin(), ElfBuilder::Section{.name = ".zeros", .data = std::vector<uint8_t>(rest)});
    ElfBuilder::Layout l;
    std::vector<uint8_t> b = e.Build(&l);
    ASSERT_EQ(l.secOffset[1], l.phoff + 2 * sizeof(Elf64_Phdr));  // the zeros right after the two
    // Section 0's sh_info is set to the real count of 2. The reader is expected to ignore it.
    Put32(b, l.ShdrField(0, kShInfo, false), 2);
    // The count is patched after Build, so the builder itself writes only the two real headers.
    Put16(b, kPhnum64, PN_XNUM);
    TempElf file("phnum_xnum", b);
    SinkRecorder sink;
    IMG img = LoadImage(file.path());
    ASSERT_TRUE(IMG_Valid(img));
    // The PT_NULL entries add no segments: the text segment and the one data segment come from the
    // two real headers alone.
    EXPECT_EQ(IMG_text_segment(img).seg_vaddr_i, 0x400000u);
    EXPECT_EQ(IMG_num_data_segments(img), 1);
    DropImage(img);
}

// ".got" and ".dynamic": DT_PLTGOT overrides ".got", the last DT_INIT counts, entries after
// DT_NULL count; the entry address of a shared library includes its load offset.
TEST(ElfReader, GlobalPointerInitAndEntry) {
    // dynamic holds the raw ".dynamic" bytes. gp, init and entry are the expected values, where
    // all ones means none was set.
    struct Case {
        const char* name;
        bool elf32;
        bool got;
        std::vector<uint8_t> dynamic;  // empty: no ".dynamic"
        UINT16 type;
        UINT64 loadOffset;
        UINT64 gp, init, entry;
    };
    const UINT64 none = ~UINT64(0);
    // In pltgot_overrides_got, DT_PLTGOT's 0x600900 wins over ".got" at 0x600800. The later
    // DT_INIT (0x401200) wins even though it follows DT_NULL. The shared library's entry is
    // 0x401000 + 0x10000 = 0x411000.
    const std::vector<Case> cases = {
        {"neither", false, false, {}, ET_EXEC, 0, none, none, 0x401000},
        {"got_only", false, true, {}, ET_EXEC, 0, 0x600800, none, 0x401000},
        {"pltgot_overrides_got", false, true,
         Bytes64({DT_INIT, 0x401100, DT_NULL, 0, DT_PLTGOT, 0x600900, DT_INIT, 0x401200}), ET_EXEC, 0, 0x600900,
         0x401200, 0x401000},
        {"elf32_entries", true, false, Bytes32({DT_PLTGOT, 0x600a00, DT_INIT, 0x401300, DT_NULL, 0}), ET_EXEC, 0,
         0x600a00, 0x401300, 0x401000},
        {"shared_library_entry", false, false, {}, ET_DYN, 0x10000, none, none, 0x411000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfBuilder b = SmallExecutable(c.elf32);
        b.type = c.type;
        // ".got" starts at 0x600800 and holds one zeroed 8-byte word; without DT_PLTGOT this
        // address becomes the gp.
        if (c.got) b.Add({.name = ".got", .flags = SHF_ALLOC | SHF_WRITE, .addr = 0x600800, .data = std::vector<uint8_t>(8)});
        // The entry size is one tag and one value: two 4-byte words in ELF32 and two 8-byte words
        // in ELF64.
        if (!c.dynamic.empty())
            b.Add({.name = ".dynamic", .type = SHT_DYNAMIC, .flags = SHF_ALLOC | SHF_WRITE, .addr = 0x600020,
                   .data = c.dynamic, .entsize = UINT64(c.elf32 ? 8 : 16), .addralign = 8});
        TempElf file(c.name, b.Build());
        IMG img = LoadImage(file.path(), c.loadOffset);
        ASSERT_TRUE(IMG_Valid(img));
        EXPECT_EQ(IMG_gp(img), c.gp);
        EXPECT_EQ(IMG_init(img), c.init);
        EXPECT_EQ(IMG_entry(img), c.entry);
        DropImage(img);
    }
}

// GNU property notes, scanned on their own and in a file.
TEST(ElfReader, PropertyNotes) {
    // The two feature bits; property notes may set either of them or both.
    const UINT32 IBT = GNU_PROPERTY_X86_FEATURE_1_IBT, SHSTK = GNU_PROPERTY_X86_FEATURE_1_SHSTK;
    // The first note has name size 4, descriptor size 0 and type 1, followed by its four name
    // bytes. The scan must step past it to reach the property note appended next.
    std::vector<uint8_t> twoNotes = Bytes32({4, 0, 1, 0x00554e47});  // a note without descriptor
    for (uint8_t byte : GnuPropertyNote(SHSTK)) twoNotes.push_back(byte);
    // A note cut to 20 bytes stops partway through its descriptor, so no bits may be reported.
    std::vector<uint8_t> truncated = GnuPropertyNote(0x3);
    truncated.resize(20);
    // A descriptor size of 0x7ffffff8 is far larger than the 32 bytes present.
    std::vector<uint8_t> hugeDesc = Bytes32({4, 0x7ffffff8, 5, 0x00554e47, 0xc0000002, 4, 3, 0});
    // A property's data size of 0xfffffff8 is larger than the 16-byte descriptor that holds it.
    std::vector<uint8_t> hugeProperty = Bytes32({4, 16, 5, 0x00554e47, 0xc0000002, 0xfffffff8, 3, 0});
    // Two properties: type 0xc0000001 with value 0, then type 0xc0000002 with value 1. Only the
    // second property's value gives a bit, and that bit is IBT.
    std::vector<uint8_t> secondProperty = Bytes32({4, 32, 5, 0x00554e47, 0xc0000001, 4, 0, 0, 0xc0000002, 4, 1, 0});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        UINT32 bits;
    };
    const std::vector<Case> cases = {
        {"both", GnuPropertyNote(0x3), IBT | SHSTK},
        {"ibt", GnuPropertyNote(0x1), IBT},
        {"other_bit", GnuPropertyNote(0x4), 0},
        {"descriptor_of_20_bytes", Bytes32({4, 20, 5, 0x00554e47, 0xc0000002, 4, 3, 0, 0}), 0},
        {"second_note", twoNotes, SHSTK},
        {"second_property", secondProperty, IBT},
        {"truncated", truncated, 0},
        {"descriptor_beyond_section", hugeDesc, 0},
        {"property_larger_than_descriptor", hugeProperty, 0},
        // a feature property without data at the descriptor's end: the word after it is the
        // next note's name size (3), no property's data
        {"word_past_descriptor", Bytes32({4, 8, 5, 0x00554e47, 0xc0000002, 0, 3, 0, 1, 0x00006261}), 0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The notes are 8-byte aligned in memory, as in a mapped file.
        std::vector<uint64_t> aligned((c.bytes.size() + 7) / 8 + 1);
        // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
        if (!c.bytes.empty()) std::memcpy(aligned.data(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ScanNoteProperties(ELF_BYTES_VIEW(reinterpret_cast<const UINT8*>(aligned.data()), c.bytes.size())), c.bits);
    }

    // In files: a mapped note sets the image's properties; the compiler's own notes.
    ElfBuilder b = SmallExecutable();
    // An allocated note at 0x400200 lies in the small executable's text segment. It sets IBT only.
    b.Add({.name = ".note.gnu.property", .type = SHT_NOTE, .flags = SHF_ALLOC, .addr = 0x400200,
           .data = GnuPropertyNote(0x1), .addralign = 8});
    TempElf file("notes", b.Build());
    IMG img = LoadImage(file.path());
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_TRUE(IMG_ibt(img));
    EXPECT_FALSE(IMG_shstk(img));
    // The note section is classed as data and still placed in the text segment.
    EXPECT_EQ(SEC_type(FindSec(img, ".note.gnu.property")), SEC_TYPE_DATA);
    EXPECT_EQ(SEC_segment(FindSec(img, ".note.gnu.property")), SEGMENT_TYPE_TEXT);
    DropImage(img);

    // Two compiled object fixtures: one whose notes set both bits, and one that sets neither.
    IMG cet = LoadImage(Fixture("elf_cet.o"));
    ASSERT_TRUE(IMG_Valid(cet));
    EXPECT_TRUE(IMG_ibt(cet));
    EXPECT_TRUE(IMG_shstk(cet));
    DropImage(cet);
    IMG plain = LoadImage(Fixture("elf_nodebug.o"));
    ASSERT_TRUE(IMG_Valid(plain));
    EXPECT_FALSE(IMG_ibt(plain) || IMG_shstk(plain));
    DropImage(plain);
}

// The view never hands out bytes outside itself, whatever the offsets.
TEST(ElfReader, BytesViewBounds) {
    const UINT8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
    // A view over all 16 bytes. Its bytes 8..10 hold "ab" ending in a NUL, and bytes 11..15 hold
    // no NUL.
    const ELF_BYTES_VIEW v(bytes, sizeof bytes);
    struct Range {
        UINT64 offset, length;
        bool inside;
    };
    // Ranges may end exactly at the end ({16, 0} and {15, 1}) but never past it. In {8, ~0 - 4}
    // and {~0, 2} the sum wraps around 64 bits, to 3 and 1. A check that summed naively would
    // accept both, so the view must refuse them.
    for (const Range& r : std::vector<Range>{{0, 16, true}, {16, 0, true}, {15, 1, true}, {15, 2, false}, {17, 0, false},
                                             {8, ~UINT64(0) - 4, false}, {~UINT64(0), 2, false}}) {
        EXPECT_EQ(v.Contains(r.offset, r.length), r.inside) << r.offset << " " << r.length;
        // At returns a pointer exactly for the ranges that Contains accepts.
        EXPECT_EQ(v.At(r.offset, r.length) != nullptr, r.inside);
    }
    // A 4-byte read at 13 would need byte 16, one past the end. Reads are least significant byte
    // first, as 4..7 giving 0x08070605 shows.
    EXPECT_EQ(v.Get<UINT32>(13), std::nullopt);
    EXPECT_EQ(v.Get<UINT32>(12), 0x67666564u);
    EXPECT_EQ(v.Get<UINT32>(4), 0x08070605u);
    // The string runs from offset 8 up to the NUL at 10, without the NUL itself.
    EXPECT_EQ(v.StringAt(8), std::optional<std::string_view>("ab"));
    EXPECT_EQ(v.StringAt(11), std::nullopt);  // no NUL before the end
    // Offset 16 is the end of the view, where no string can start.
    EXPECT_EQ(v.StringAt(16), std::nullopt);
    // 12 + 8 = 20 passes the 16-byte end, so the sub-view is invalid rather than cut short.
    EXPECT_FALSE(v.Sub(12, 8).Valid());
    // The sub-view of bytes 8..10 still holds the NUL, so the string inside it is found.
    EXPECT_EQ(v.Sub(8, 3).StringAt(0), std::optional<std::string_view>("ab"));
    // Ten bytes in plus 6 ends exactly at the view's end; 7 would run one byte past it.
    EXPECT_TRUE(v.ContainsPointer(bytes + 10, 6));
    EXPECT_FALSE(v.ContainsPointer(bytes + 10, 7));
}

}  // namespace
