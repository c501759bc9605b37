// Writes small ELF files for the tests: an ELF header, optional program headers, sections with
// their bytes, the section-name table and the section header table, in either ELF class. The
// layout is returned with the bytes so that a test can break one field afterwards.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

struct ElfBuilder {
    struct Section {
        std::string name{};
        uint32_t type = SHT_PROGBITS;
        uint64_t flags = 0;
        uint64_t addr = 0;
        std::vector<uint8_t> data{};  // for SHT_NOBITS only its size counts (nobitsSize)
        uint64_t entsize = 0;
        uint64_t addralign = 1;
        uint32_t link = 0;
        uint32_t info = 0;
        uint64_t nobitsSize = 0;
    };
    struct Layout {
        uint64_t phoff = 0;
        uint64_t shoff = 0;
        std::vector<uint64_t> secOffset;  // file offset of each section's bytes, index 0 included
        uint32_t shstrndx = 0;
        // Offset of field `fieldOffset` within section header i.
        uint64_t ShdrField(uint32_t i, uint64_t fieldOffset, bool elf32) const {
            return shoff + i * (elf32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr)) + fieldOffset;
        }
    };

    bool elf32 = false;
    uint8_t eiClass = 0;  // 0: ELFCLASS64 or ELFCLASS32 by elf32
    uint16_t type = ET_REL;
    uint16_t machine = EM_X86_64;
    uint64_t entry = 0;
    uint64_t phoffOverride = 0;  // 0: right after the ELF header
    std::vector<Elf64_Phdr> phdrs;
    std::vector<Section> sections;  // after the null entry; the section-name table is added last

    // Adds a section and returns its header index.
    uint32_t Add(Section s) {
        sections.push_back(std::move(s));
        return static_cast<uint32_t>(sections.size());
    }
    std::vector<uint8_t> Build(Layout* layout = nullptr) const;
};

// Little-endian helpers for patching built bytes.
void Put16(std::vector<uint8_t>& b, uint64_t off, uint16_t v);
void Put32(std::vector<uint8_t>& b, uint64_t off, uint32_t v);
void Put64(std::vector<uint8_t>& b, uint64_t off, uint64_t v);
std::vector<uint8_t> Bytes32(std::initializer_list<uint32_t> words);
std::vector<uint8_t> Bytes64(std::initializer_list<uint64_t> words);
// A GNU property note (name "GNU") holding one x86 feature property with the given bit set.
std::vector<uint8_t> GnuPropertyNote(uint32_t featureBits);
// A loadable segment: its flags, its address (virtual and physical), its file offset and its
// sizes in the file and in memory, aligned to pages.
Elf64_Phdr LoadSegment(uint32_t flags, uint64_t vaddr, uint64_t offset, uint64_t filesz, uint64_t memsz);
// Appends a global function symbol of the given section to the entries of a symbol table.
void AppendFunctionSymbol(std::vector<uint8_t>& entries, uint32_t name, uint64_t value, uint64_t size, uint32_t section);
// Adds ".symtab" with the entries (the null entry first) and ".strtab" with the names, linked.
void AddSymbolTable(ElfBuilder& e, std::vector<uint8_t> entries, std::vector<uint8_t> names);
// Writes the bytes to path; false on failure.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// A minimal valid file of either class: an executable with one text and one data segment, a
// few sections. The base of the malformed variants.
ElfBuilder SmallExecutable(bool elf32 = false);

// A file the reader must refuse, with the text it sends to the message sink. In `text`, "@"
// stands for the file's path.
struct RefusedCase {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string category;
    std::string text;
    bool prefixOnly = false;  // text is only the start of the message
};
std::vector<RefusedCase> RefusedCases();
// Files the reader accepts that show edge cases of the listing (e.g. addresses wider than eight
// hexadecimal digits).
std::vector<std::pair<std::string, std::vector<uint8_t>>> AcceptedCases();
