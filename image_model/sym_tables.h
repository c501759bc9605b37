// Symbol processing: the dynamic and regular ELF symbol tables and the procedure linkage table
// turned into one address-sorted list of function symbols per image.
#pragma once

#include <elf.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "duz/knob.h"
#include "image_model/bytes_view.h"
#include "image_model/img.h"

// Option disable_plt_syms: no symbols for procedure-linkage-table entries.
extern KNOB<bool> KnobDisablePLTSyms;

// Bits of SymMode. The one bit the image model tests admits ELF indirect-function symbols.
enum SYMBOL_INFO_MODE : UINT32 {
    SYMBOL_INFO_MODE_NONE = 0,
    SYMBOL_INFO_MODE_IFUNC = 4,
};
// The symbol-reading mode; nothing sets a bit of it, so indirect functions are always skipped.
extern UINT32 SymMode;

// One (name, address) pair of a symbol table entry. The name views the image's string table,
// which lives as long as the image's bytes.
struct SYM_NAME_ADDR {
    std::string_view name;
    ADDRINT address;
};
// Address first (unsigned), then the name bytewise, a shorter name before a longer one that
// begins with it.
bool operator<(const SYM_NAME_ADDR& a, const SYM_NAME_ADDR& b);

// An entry of a symbol table that may make a symbol: its pair, its index in the table, and its
// place among the table's candidates.
struct SYM_CANDIDATE {
    SYM_NAME_ADDR pair;
    UINT32 entry;
    UINT32 position;
};

// The (name, address) pairs of the symbols already made while the tables of one image are read,
// kept sorted: a pair is new when neither an earlier table nor an earlier entry of its own table
// made it.
class SYM_SEEN {
  public:
    // Keeps, in place, the candidates of one table whose pair is new (of equal pairs the first
    // in table order), by one sort and one walk along the pairs already made; they are left in
    // address order, equal addresses in table order. With remember, their pairs join those made.
    void Admit(std::vector<SYM_CANDIDATE>& table, bool remember);

  private:
    std::vector<SYM_NAME_ADDR> made_;
};

// The most bytes that the names read from one string table may take together (NULs included),
// the names of a symbol table's symbols or of the section headers: a few times the table itself,
// so that overlapping names cannot make the copies that records own grow far beyond the file.
UINT64 NameBytesLimit(UINT64 stringTableSize);

// Reads both symbol tables of img into its regular-symbol list, sorted by address. Indirect
// functions are skipped, so ifuncMap is left as it is.
void CookRegsym(IMG img, std::map<SYM, ADDRINT>* ifuncMap);

// Reads one symbol table (entries of SYMBOL_TYPE, Elf64_Sym or Elf32_Sym) and its string table.
template <class SYMBOL_TYPE>
void CookSymSec(SYM_SEEN& seen, SEC sec_symtab, SEC sec_strtab, bool dynamic, std::map<SYM, ADDRINT>* ifuncMap);

// Initialises sym from an entry in the Elf64_Sym form and appends it to img's regular-symbol
// list. A size larger than fileSize is taken as 0.
void AddSym(SYM sym, IMG img, bool dynamic, const std::string& name, const Elf64_Sym* entry, UINT32 fileSize,
            ADDRINT address, SYM_IFUNC_TYPE ifunc);

// The address order: a before b when SYM_value_i(a) - SYM_value_i(b), read as signed, is negative.
bool CompareSyms(SYM a, SYM b);

// True for a symbol that marks data: a data object, or a name that begins with "$d".
bool SYM_IsDataMarker(SYM sym);

// The procedure linkage table: ".plt" and its relocations (".rela.plt", else ".rel.plt"), when
// the table has the lazy-binding layout of 16-byte entries.
bool GetPltSec(IMG img, SEC* plt, SEC* rel);

// One symbol "<target>@plt" for every entry of ".plt" after the first; dynsyms and dynstr are
// the file bytes of the dynamic symbol table (SYMBOL_TYPE entries) and of its string table.
template <class SYMBOL_TYPE>
void CookSymPltSec(IMG img, const ELF_BYTES_VIEW& dynsyms, const ELF_BYTES_VIEW& dynstr);
