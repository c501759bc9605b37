#include "elf/elf_layouts.h"

#include <cstring>

#include "elf/elf_builder.h"

namespace {

// Section header field offsets (ELF64).
constexpr uint64_t kShName = 0, kShOffset = 24, kShSize = 32;
// The sections a layout may add besides the null entry and the section-name table.
constexpr uint32_t kMaxSections = 65535 - 2;

// Gives sections [first, first + n) the bytes of section `from` (the same offset and size).
void ShareBytes(std::vector<uint8_t>& b, const ElfBuilder::Layout& l, uint32_t from, uint32_t first, uint32_t n) {
    uint64_t offset = 0, size = 0;
    std::memcpy(&offset, b.data() + l.ShdrField(from, kShOffset, false), sizeof offset);
    std::memcpy(&size, b.data() + l.ShdrField(from, kShSize, false), sizeof size);
    for (uint32_t i = first; i < first + n; ++i) {
        Put64(b, l.ShdrField(i, kShOffset, false), offset);
        Put64(b, l.ShdrField(i, kShSize, false), size);
    }
}

ElfBuilder Executable(uint64_t textStart, uint64_t textEnd) {
    ElfBuilder e;
    e.type = ET_EXEC;
    e.entry = textStart;
    const uint64_t segment = textStart & ~uint64_t(0xfff);
    e.phdrs = {LoadSegment(PF_R | PF_X, segment, 0, textEnd - segment, textEnd - segment)};
    return e;
}

std::vector<uint8_t> FixupWalk(uint32_t count) {
    if (count < 2 || count % 2 != 0 || count > kMaxSections - 3) return {};
    const uint32_t pairs = count / 2;
    constexpr uint64_t kBase = 0x401000;
    // 15 one-byte nops, "jmp qword ptr [rip]" (6 bytes, no fall-through) across the second
    // section's start, then nops up to 32 bytes.
    std::vector<uint8_t> code(32, 0x90);
    const uint8_t jump[] = {0xff, 0x25, 0, 0, 0, 0};
    std::memcpy(code.data() + 15, jump, sizeof jump);
    const uint64_t text = kBase + 64 * uint64_t(pairs);
    const uint64_t functions = 4 * uint64_t(count);

    ElfBuilder e = Executable(kBase, text + functions);
    std::vector<uint8_t> symbols(sizeof(Elf64_Sym), 0);
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint64_t address = kBase + 64 * uint64_t(i);
        const std::vector<uint8_t> bytes = i == 0 ? code : std::vector<uint8_t>();
        const uint32_t first = e.Add({.name = ".t", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = address, .data = bytes});
        e.Add({.name = ".t", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = address + 16, .data = bytes});
        AppendFunctionSymbol(symbols, 1, address, 16, first);
    }
    const uint32_t textIndex = e.Add({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = text,
                                      .data = std::vector<uint8_t>(functions, 0xc3)});
    for (uint64_t k = 0; k < functions; ++k) AppendFunctionSymbol(symbols, 1, text + k, 1, textIndex);
    AddSymbolTable(e, symbols, {0, 'f', 0});
    ElfBuilder::Layout l;
    std::vector<uint8_t> b = e.Build(&l);
    ShareBytes(b, l, 1, 2, count - 1);
    return b;
}

// A small executable with count ".note" sections, the first holding run and the others empty,
// for the caller to place over the run; first gets the first one's index.
std::vector<uint8_t> NotesOverOneRun(const std::vector<uint8_t>& run, uint32_t count, ElfBuilder::Layout& l,
                                     uint32_t& first) {
    ElfBuilder e = SmallExecutable();
    first = static_cast<uint32_t>(e.sections.size()) + 1;
    e.Add({.name = ".note", .type = SHT_NOTE, .data = run, .addralign = 8});
    for (uint32_t i = 1; i < count; ++i) e.Add({.name = ".note", .type = SHT_NOTE, .addralign = 8});
    return e.Build(&l);
}

// count ".note" sections over one run of notes; section i (from 0) covers `notesOf(i)` notes.
template <class NOTES_OF>
std::vector<uint8_t> NoteSections(uint32_t count, uint32_t notes, NOTES_OF notesOf) {
    if (count < 1 || count > kMaxSections) return {};
    const std::vector<uint8_t> note = GnuPropertyNote(0);
    std::vector<uint8_t> run;
    run.reserve(note.size() * notes);
    for (uint32_t i = 0; i < notes; ++i) run.insert(run.end(), note.begin(), note.end());
    // One note of the run (the last) sets both feature bits.
    if (notes > 0) {
        const std::vector<uint8_t> last = GnuPropertyNote(GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
        std::memcpy(run.data() + run.size() - last.size(), last.data(), last.size());
    }
    ElfBuilder::Layout l;
    uint32_t first = 0;
    std::vector<uint8_t> b = NotesOverOneRun(run, count, l, first);
    ShareBytes(b, l, first, first + 1, count - 1);
    for (uint32_t i = 0; i < count; ++i) Put64(b, l.ShdrField(first + i, kShSize, false), note.size() * notesOf(i));
    return b;
}

// count ".note" sections over one run of 128 x (count + 1) bytes of the words H and 0 in turn,
// H being half the run: section i (from 0) starts 8 x i + 4 bytes into the run and ends at its
// end, so that its first note (name size 0, descriptor size H) is a note of its own whose
// descriptor holds H / 8 properties of 8 bytes, most of them also in the other first notes'.
// The property H bytes into the run, in every descriptor, sets both feature bits.
std::vector<uint8_t> NoteStarts(uint32_t count) {
    if (count < 1 || count > kMaxSections) return {};
    const uint64_t half = 64 * (uint64_t(count) + 1);
    std::vector<uint8_t> run(2 * half);
    for (uint64_t k = 0; k < run.size(); k += 8) Put32(run, k, static_cast<uint32_t>(half));
    Put32(run, half, 0xc0000002);  // GNU_PROPERTY_X86_FEATURE_1_AND, no data; its word: the next property's type
    Put32(run, half + 8, GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
    ElfBuilder::Layout l;
    uint32_t first = 0;
    std::vector<uint8_t> b = NotesOverOneRun(run, count, l, first);
    const uint64_t offset = l.secOffset[first];
    for (uint32_t i = 0; i < count; ++i) {
        Put64(b, l.ShdrField(first + i, kShOffset, false), offset + 8 * uint64_t(i) + 4);
        Put64(b, l.ShdrField(first + i, kShSize, false), run.size() - 8 * uint64_t(i) - 4);
    }
    return b;
}

// Two ".note" sections over one run of count KiB of the words H and 0 in turn, H being the run's
// size less 32 bytes: the first starts 4 bytes into the run, the second 20 bytes (inside the
// first one's descriptor), and both end at its end. Each first note (name size 0, descriptor size
// H) holds H / 8 properties of 8 bytes, all but the first two shared; the property in the middle
// of the run sets both feature bits.
std::vector<uint8_t> NoteLongDescriptor(uint32_t count) {
    if (count < 1 || count > (1u << 20)) return {};
    const uint64_t size = 1024 * uint64_t(count);
    std::vector<uint8_t> run(size);
    for (uint64_t k = 0; k < size; k += 8) Put32(run, k, static_cast<uint32_t>(size - 32));
    Put32(run, size / 2, 0xc0000002);  // GNU_PROPERTY_X86_FEATURE_1_AND, no data; its word: the next property's type
    Put32(run, size / 2 + 8, GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
    ElfBuilder::Layout l;
    uint32_t first = 0;
    std::vector<uint8_t> b = NotesOverOneRun(run, 2, l, first);
    const uint64_t offset = l.secOffset[first];
    for (uint32_t i = 0; i < 2; ++i) {
        Put64(b, l.ShdrField(first + i, kShOffset, false), offset + 16 * uint64_t(i) + 4);
        Put64(b, l.ShdrField(first + i, kShSize, false), size - 16 * uint64_t(i) - 4);
    }
    return b;
}

std::vector<uint8_t> LongName(uint32_t count) {
    if (count < 1 || count > kMaxSections) return {};
    ElfBuilder e;
    e.type = ET_REL;
    e.Add({.name = std::string(25 * uint64_t(count), 'n')});
    for (uint32_t i = 1; i < count; ++i) e.Add({});
    ElfBuilder::Layout l;
    std::vector<uint8_t> b = e.Build(&l);
    // The first section's name starts right after the table's leading NUL.
    for (uint32_t i = 2; i <= count; ++i) Put32(b, l.ShdrField(i, kShName, false), 1);
    return b;
}

}  // namespace

std::vector<uint8_t> SectionLayout(const std::string& name, uint32_t count) {
    if (name == "fixup-walk") return FixupWalk(count);
    if (name == "shared-notes") return NoteSections(count, 2 * count, [&](uint32_t) { return 2 * count; });
    if (name == "nested-notes") return NoteSections(count, count, [](uint32_t i) { return i + 1; });
    if (name == "note-starts") return NoteStarts(count);
    if (name == "note-long-descriptor") return NoteLongDescriptor(count);
    if (name == "long-name") return LongName(count);
    return {};
}

std::string SectionLayoutNames() { return "fixup-walk shared-notes nested-notes note-starts note-long-descriptor long-name"; }
