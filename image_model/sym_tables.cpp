// ELF symbol tables: ".dynsym" and ".symtab" read into the image's regular-symbol list, the
// switch that enables symbol reading, and the data-marker test.
#include "image_model/sym_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "duz/messages.h"
#include "image_model/img_internal.h"

KNOB<bool> KnobDisablePLTSyms(KNOB_MODE_WRITEONCE, "supported", "disable_plt_syms", "0",
                              "Disable synthesizing symbols for PLT entries", "");

UINT32 SymMode = SYMBOL_INFO_MODE_NONE;

namespace {
bool SymInit = false;
}

void DUZ_InitSymbols() { SymInit = true; }
bool DUZ_SymbolsInit() { return SymInit; }

UINT64 NameBytesLimit(UINT64 stringTableSize) { return 4 * stringTableSize + (UINT64(16) << 20); }

bool operator<(const SYM_NAME_ADDR& a, const SYM_NAME_ADDR& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.name < b.name;
}

void SYM_SEEN::Admit(std::vector<SYM_CANDIDATE>& table, bool remember) {
    // Sorted by pair, equal pairs in table order: the first of equal pairs is the one to keep.
    std::sort(table.begin(), table.end(), [](const SYM_CANDIDATE& a, const SYM_CANDIDATE& b) {
        if (a.pair < b.pair) return true;
        if (b.pair < a.pair) return false;
        return a.position < b.position;
    });
    size_t kept = 0, made = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const SYM_NAME_ADDR& pair = table[i].pair;
        if (kept > 0 && !(table[kept - 1].pair < pair)) continue;  // a repeat within the table
        while (made < made_.size() && made_[made] < pair) ++made;
        if (made < made_.size() && !(pair < made_[made])) continue;  // made by an earlier table
        table[kept++] = table[i];
    }
    table.resize(kept);
    if (remember && kept > 0) {
        const size_t old = made_.size();
        made_.reserve(old + kept);
        for (const SYM_CANDIDATE& c : table) made_.push_back(c.pair);
        std::inplace_merge(made_.begin(), made_.begin() + static_cast<std::ptrdiff_t>(old), made_.end());
    }
    // Address order, equal addresses in table order (a run of one address is short).
    for (size_t run = 0; run < table.size();) {
        size_t end = run + 1;
        while (end < table.size() && table[end].pair.address == table[run].pair.address) ++end;
        if (end - run > 1)
            std::sort(table.begin() + static_cast<std::ptrdiff_t>(run), table.begin() + static_cast<std::ptrdiff_t>(end),
                      [](const SYM_CANDIDATE& a, const SYM_CANDIDATE& b) { return a.position < b.position; });
        run = end;
    }
}

namespace {

// An entry in the file's layout, read from any byte position.
template <class SYMBOL_TYPE>
SYMBOL_TYPE EntryAt(const ELF_BYTES_VIEW& entries, UINT64 i) {
    SYMBOL_TYPE e{};
    entries.Read(i * sizeof(SYMBOL_TYPE), &e);  // inside: the count was taken from the view's size
    return e;
}

// The entry in the Elf64_Sym form: values widened with zeros.
Elf64_Sym Widen(const Elf64_Sym& e) { return e; }
Elf64_Sym Widen(const Elf32_Sym& e) {
    Elf64_Sym w{};
    w.st_name = e.st_name;
    w.st_info = e.st_info;
    w.st_other = e.st_other;
    w.st_shndx = e.st_shndx;
    w.st_value = e.st_value;
    w.st_size = e.st_size;
    return w;
}

VAL_TYPE ValueKind(const Elf64_Sym& entry) {
    if (entry.st_shndx == SHN_UNDEF) return VAL_TYPE_NONE;
    switch (ELF64_ST_TYPE(entry.st_info)) {
        case STT_OBJECT:
            return VAL_TYPE_DATA;
        case STT_FUNC:
        case STT_GNU_IFUNC:
            return VAL_TYPE_RTN;
        case STT_SECTION:
            return VAL_TYPE_SEC;
        default:
            return VAL_TYPE_NONE;
    }
}

// Puts the image's regular symbols in address order. Equal addresses keep the order in which
// the symbols were added (dynamic ones first). The unsigned address is the key: it is the
// order of CompareSyms for every list whose addresses lie less than 2^63 apart, and a
// consistent order for any other list.
void SortRegsyms(IMG img) {
    if (!SYM_valid(IMG_regsym_head(img))) return;
    std::vector<std::pair<ADDRINT, SYM>> syms;
    for (SYM sym = IMG_regsym_head(img); SYM_valid(sym);) {
        REGSYM_Unlink(sym);
        syms.emplace_back(SYM_value_i(sym), sym);
        sym = SYM_next(sym);
    }
    std::stable_sort(syms.begin(), syms.end(),
                     [](const std::pair<ADDRINT, SYM>& a, const std::pair<ADDRINT, SYM>& b) { return a.first < b.first; });
    for (const auto& entry : syms) REGSYM_Append(entry.second, img);
}

// Once the symbols are made, the tables' bytes are not needed again (every symbol has its own
// copy of its name): their pages of the file mapping, which is read-only, go back to the system,
// which reads them from the file again should anything look at them later. Only the pages that
// lie wholly inside the section, and only of the reader's mapping that the image owns (never
// memory read in place, whose contents would be lost).
void ReleaseTableBytes(IMG img, SEC sec) {
    if (!SEC_valid(sec) || !IMG_owns_bytes(img)) return;
    const ELF_BYTES_VIEW bytes = SEC_BytesView(sec);
    if (!bytes.Valid()) return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(bytes.Base()) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.Base()) + bytes.Size()) & ~(page - 1);
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace

void AddSym(SYM sym, IMG img, bool dynamic, const std::string& name, const Elf64_Sym* entry, UINT32 fileSize,
            ADDRINT address, SYM_IFUNC_TYPE ifunc) {
    const VAL_TYPE kind = ValueKind(*entry);
    const UINT32 size = entry->st_size <= UINT64(fileSize) ? static_cast<UINT32>(entry->st_size) : 0;
    const bool global = ELF64_ST_BIND(entry->st_info) == STB_GLOBAL;
    SYM_Init(sym, kind, dynamic, ifunc, name, entry->st_shndx, address, size, entry, global, true, entry->st_name);
    REGSYM_Append(sym, img);
}

template <class SYMBOL_TYPE>
void CookSymSec(SYM_SEEN& seen, SEC sec_symtab, SEC sec_strtab, bool dynamic, std::map<SYM, ADDRINT>* ifuncMap) {
    (void)ifuncMap;  // indirect functions are not made into symbols
    const Elf64_Shdr* shdr = SEC_shdr(sec_symtab);
    ASSERTX(SEC_state(sec_symtab) == SEC_STATE_RAW_I);
    ASSERTX(shdr->sh_entsize == sizeof(SYMBOL_TYPE));
    ASSERTX(shdr->sh_link == SEC_index_i(sec_strtab));
    const UINT64 count = SEC_size_i(sec_symtab) / sizeof(SYMBOL_TYPE);
    ASSERTX(count * sizeof(SYMBOL_TYPE) == SEC_size_i(sec_symtab));

    const IMG img = SEC_img(sec_symtab);
    const ELF_BYTES_VIEW entries = SEC_BytesView(sec_symtab);
    const ELF_BYTES_VIEW names = SEC_BytesView(sec_strtab);
    if (!entries.Valid() || entries.Size() != SEC_size_i(sec_symtab) || !names.Valid()) {
        // A table whose bytes are not all in the file is passed over, as if it were missing.
        DUZ_TRACE("IMAGE", "Symbol table " + SEC_StringShort(sec_symtab) + " or its string table " +
                                 SEC_StringShort(sec_strtab) + " lies outside the file\n");
        return;
    }
    const UINT32 fileSize = IMG_size_mapped(img);

    // The entries that make symbols, with their names. Each symbol owns a copy of its name, and
    // names may overlap in the string table, so the bytes of all names are bounded first: a
    // table whose names exceed the bound is passed over before any of its symbols is made. The
    // stubs of ".plt" are counted on their own, so a sound ".plt" keeps them even then.
    std::vector<SYM_CANDIDATE> candidates;
    const UINT64 nameBytesLimit = NameBytesLimit(names.Size());
    UINT64 nameBytes = 0;
    for (UINT64 i = 0; i < count; ++i) {
        const SYMBOL_TYPE entry = EntryAt<SYMBOL_TYPE>(entries, i);
        // A name outside the string table is passed over; so is one without its NUL there.
        const UINT8* first = names.At(entry.st_name, 1);
        if (!first || *first == '.' || *first == '$') continue;
        const unsigned type = ELF64_ST_TYPE(entry.st_info);
        if (type != STT_FUNC && !(type == STT_GNU_IFUNC && (SymMode & SYMBOL_INFO_MODE_IFUNC))) continue;
        if (entry.st_shndx == SHN_UNDEF) continue;
        const std::optional<std::string_view> name = names.StringAt(entry.st_name);
        nameBytes += name ? name->size() + 1 : names.Size() - entry.st_name;
        if (nameBytes > nameBytesLimit) break;
        if (name) {
            const UINT32 position = static_cast<UINT32>(candidates.size());
            candidates.push_back(SYM_CANDIDATE{SYM_NAME_ADDR{*name, entry.st_value}, static_cast<UINT32>(i), position});
        }
    }

    if (dynamic && !KnobDisablePLTSyms.Value()) CookSymPltSec<SYMBOL_TYPE>(img, entries, names);
    if (nameBytes > nameBytesLimit) {
        DUZ_TRACE("IMAGE", "Symbol names of " + SEC_StringShort(sec_symtab) + " exceed " +
                                 decstr(static_cast<long long>(nameBytesLimit)) + " bytes\n");
        return;
    }

    // Only the dynamic table's pairs are needed again, by the regular table read after it. The
    // symbols are made in address order (equal addresses in table order), so that the records
    // lie in the order of the sorted list that discovery and the fetch walk; the sort below
    // keeps that order.
    seen.Admit(candidates, dynamic);
    for (const SYM_CANDIDATE& c : candidates) {
        const Elf64_Sym entry = Widen(EntryAt<SYMBOL_TYPE>(entries, c.entry));
        const SYM sym = SYM_Alloc();
        AddSym(sym, img, dynamic, std::string(c.pair.name), &entry, fileSize, entry.st_value, SYM_IFUNC_TYPE_NONE);
    }

    SEC_StateSet(sec_symtab, SEC_STATE_COOKED);
    if (MessageTypePhase.on())
        MessageTypePhase.Message("cooked " + SEC_StringShort(sec_symtab) + " with " + decstr(static_cast<long long>(count)) +
                                 " symbols\n");
}

template void CookSymSec<Elf64_Sym>(SYM_SEEN&, SEC, SEC, bool, std::map<SYM, ADDRINT>*);
template void CookSymSec<Elf32_Sym>(SYM_SEEN&, SEC, SEC, bool, std::map<SYM, ADDRINT>*);

void CookRegsym(IMG img, std::map<SYM, ADDRINT>* ifuncMap) {
    if (!SymInit) return;
    SYM_SEEN seen;
    const bool class32 = IMG_elfclass32(img);

    const SEC sec_dynsym = IMG_FindSecByName(img, ".dynsym");
    if (!SEC_valid(sec_dynsym)) {
        DUZ_TRACE("IMAGE", "No valid .dynsym section was found\n");
    } else if (!SEC_on_disk(sec_dynsym)) {
        // A table without bytes in the file (a separate debug file keeps only the header of the
        // program's table): there is nothing to read.
        DUZ_TRACE("IMAGE", ".dynsym has no bytes in the file\n");
    } else {
        ASSERTX(SEC_type(sec_dynsym) == SEC_TYPE_DYNSYM);
        const SEC sec_dynstr = IMG_FindSecByName(img, ".dynstr");
        ASSERTX(SEC_valid(sec_dynstr));
        ASSERTX(SEC_type(sec_dynstr) == SEC_TYPE_DYNSTR);
        if (class32)
            CookSymSec<Elf32_Sym>(seen, sec_dynsym, sec_dynstr, true, ifuncMap);
        else
            CookSymSec<Elf64_Sym>(seen, sec_dynsym, sec_dynstr, true, ifuncMap);
    }

    const SEC sec_symtab = IMG_FindSecByName(img, ".symtab");
    if (!SEC_valid(sec_symtab)) {
        DUZ_TRACE("IMAGE", "No valid .symtab section was found\n");
    } else if (!SEC_on_disk(sec_symtab)) {
        DUZ_TRACE("IMAGE", ".symtab has no bytes in the file\n");
    } else {
        ASSERTX(SEC_type(sec_symtab) == SEC_TYPE_REGSYM);
        const SEC sec_strtab = IMG_FindSecByName(img, ".strtab");
        ASSERTX(SEC_valid(sec_strtab));
        ASSERTX(SEC_type(sec_strtab) == SEC_TYPE_SYMSTR);
        if (class32)
            CookSymSec<Elf32_Sym>(seen, sec_symtab, sec_strtab, false, ifuncMap);
        else
            CookSymSec<Elf64_Sym>(seen, sec_symtab, sec_strtab, false, ifuncMap);
    }

    SortRegsyms(img);

    for (const SEC sec : {sec_dynsym, IMG_FindSecByName(img, ".dynstr"), sec_symtab, IMG_FindSecByName(img, ".strtab")})
        ReleaseTableBytes(img, sec);
}

bool CompareSyms(SYM a, SYM b) { return static_cast<INT64>(SYM_value_i(a) - SYM_value_i(b)) < 0; }

bool SYM_IsDataMarker(SYM sym) {
    const std::string& name = SYM_Name(sym);
    return (name.size() >= 2 && name[0] == '$' && name[1] == 'd') || SYM_type(sym) == VAL_TYPE_DATA;
}
