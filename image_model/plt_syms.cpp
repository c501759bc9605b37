// Procedure linkage table symbols: one "<target>@plt" symbol for each lazy-binding stub of ".plt".
#include <string>
#include <vector>

#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/sym_tables.h"

namespace {

constexpr UINT32 PltEntrySize = 16;
constexpr UINT32 RelaEntrySize = sizeof(Elf64_Rela);  // 24
constexpr UINT32 RelEntrySize = sizeof(Elf64_Rel);    // 16
// Offset of the symbol index (the upper half of r_info) in a relocation entry.
constexpr UINT32 RelocSymIndexOffset = 12;
// Offset of the relocation index (the immediate of the push) in a stub.
constexpr UINT32 StubRelocIndexOffset = 7;

UINT32 RelocEntrySize(SEC rel) { return SEC_name(rel) != nullptr && *SEC_name(rel) == ".rel.plt" ? RelEntrySize : RelaEntrySize; }

// Offset of the relocation entry that a relocation index selects (modulo 2^32).
UINT32 RelocOffset(INT32 relocIndex, UINT32 entrySize) { return static_cast<UINT32>(relocIndex) * entrySize; }

void WarnPltFormat(IMG img) {
    if (MessageTypeWarning.on())
        MessageTypeWarning.Message("Plt section format was changed!, Unable to compute plt symbols for:\n" +
                                   IMG_Name(img) + "\n");
}

// The entry at offset holds the expected bytes; the caller keeps the entry inside the view.
bool HasBytes(const ELF_BYTES_VIEW& bytes, UINT64 offset, std::initializer_list<std::pair<UINT32, UINT8>> expected) {
    for (const auto& [at, value] : expected)
        if (bytes.Get<UINT8>(offset + at) != value) return false;
    return true;
}

// The layout checks of the table. The relocation entries must lie wholly inside their section
// and both sections must have their bytes in the file, so that nothing is read outside it.
bool PltLayoutValid(SEC plt, SEC rel) {
    const UINT64 size = SEC_size_i(plt);
    if (size % PltEntrySize != 0 || size < PltEntrySize) return false;
    const ELF_BYTES_VIEW table = SEC_BytesView(plt);
    const ELF_BYTES_VIEW relocs = SEC_BytesView(rel);
    if (!table.Valid() || table.Size() != size || !relocs.Valid()) return false;
    if (!HasBytes(table, 0, {{0, 0xff}, {1, 0x35}, {6, 0xff}, {7, 0x25}})) return false;
    const UINT64 n = (size - PltEntrySize) / PltEntrySize;
    const UINT32 entrySize = RelocEntrySize(rel);
    for (UINT64 k = 1; k <= n; ++k) {
        const UINT64 o = k * PltEntrySize;
        const INT32 relocIndex = SEC_GetUnalignedIDataByOffsetINT32(plt, o + StubRelocIndexOffset);
        const UINT64 relocOffset = RelocOffset(relocIndex, entrySize);
        if (relocOffset >= SEC_size_i(rel) || relocOffset + entrySize > SEC_size_i(rel)) return false;
        if (!HasBytes(table, o, {{0, 0xff}, {1, 0x25}, {6, 0x68}, {11, 0xe9}})) return false;
    }
    return true;
}


}  // namespace

bool GetPltSec(IMG img, SEC* plt, SEC* rel) {
    if (IMG_elfclass32(img)) return false;
    *plt = IMG_FindSecByName(img, ".plt");
    if (!SEC_valid(*plt)) return false;
    *rel = IMG_FindSecByName(img, ".rela.plt");
    if (!SEC_valid(*rel)) *rel = IMG_FindSecByName(img, ".rel.plt");
    if (!SEC_valid(*rel)) return false;
    if (!PltLayoutValid(*plt, *rel)) {
        WarnPltFormat(img);
        return false;
    }
    return true;
}

template <class SYMBOL_TYPE>
void CookSymPltSec(IMG img, const ELF_BYTES_VIEW& dynsyms, const ELF_BYTES_VIEW& dynstr) {
    SEC plt, rel;
    if (!GetPltSec(img, &plt, &rel)) return;

    const UINT64 size = SEC_size_i(plt);
    const ADDRINT vaddr = SEC_vaddr_i(plt);
    const UINT16 index = static_cast<UINT16>(SEC_index_i(plt));
    const UINT32 fileSize = IMG_size_mapped(img);
    const UINT32 entrySize = RelocEntrySize(rel);
    const ELF_BYTES_VIEW relocs = SEC_BytesView(rel);

    // Every stub's target is checked before any symbol is made: a table with a relocation that
    // names no dynamic symbol, a target whose name is not in the string table, or targets whose
    // names together take more bytes than the string table allows, gets none.
    struct Stub {
        Elf64_Sym record;
        std::string_view name;
    };
    std::vector<Stub> stubs;
    const UINT64 nameBytesLimit = NameBytesLimit(dynstr.Size());
    UINT64 nameBytes = 0;
    stubs.reserve((size - PltEntrySize) / PltEntrySize);
    for (UINT64 o = PltEntrySize; o < size; o += PltEntrySize) {
        const INT32 relocIndex = SEC_GetUnalignedIDataByOffsetINT32(plt, o + StubRelocIndexOffset);
        const std::optional<UINT32> symIndex =
            relocs.Get<UINT32>(UINT64(RelocOffset(relocIndex, entrySize)) + RelocSymIndexOffset);
        SYMBOL_TYPE target;
        if (!symIndex || !dynsyms.Read(UINT64(*symIndex) * sizeof(SYMBOL_TYPE), &target)) {
            WarnPltFormat(img);
            return;
        }
        const std::optional<std::string_view> name = dynstr.StringAt(target.st_name);
        if (name) nameBytes += name->size() + 1;
        if (!name || nameBytes > nameBytesLimit) {
            WarnPltFormat(img);
            return;
        }
        Elf64_Sym record{};
        record.st_name = target.st_name;
        record.st_info = target.st_info;
        record.st_other = target.st_other;
        record.st_shndx = index;
        record.st_value = vaddr + o;
        record.st_size = PltEntrySize;
        stubs.push_back(Stub{record, *name});
    }
    for (const Stub& stub : stubs) {
        const SYM sym = SYM_Alloc();
        std::string name;
        name.reserve(stub.name.size() + 4);
        name.append(stub.name).append("@plt");
        AddSym(sym, img, true, name, &stub.record, fileSize, stub.record.st_value, SYM_IFUNC_TYPE_NONE);
    }
}

template void CookSymPltSec<Elf64_Sym>(IMG, const ELF_BYTES_VIEW&, const ELF_BYTES_VIEW&);
template void CookSymPltSec<Elf32_Sym>(IMG, const ELF_BYTES_VIEW&, const ELF_BYTES_VIEW&);
