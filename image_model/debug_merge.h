// Folding the symbols that lie inside one debug-information subprogram into one symbol that
// spans the subprogram, before routines are made from the symbol list.
#pragma once

#include <map>
#include <string>

#include "duz/debug_info.h"
#include "image_model/img.h"

// The range of one subprogram: its address (load offset included), its size and its name.
// Ranges are ordered by base alone.
struct SymbolAddressRange {
    UINT64 base;
    UINT64 size;
    std::string name;

    bool operator<(const SymbolAddressRange& other) const { return base < other.base; }
};

// Walks the image's address-sorted regular-symbol list against the subprograms (keyed by low
// address; the load offset is added to their addresses first). For each subprogram that symbols
// fall into, one symbol stands for the whole subprogram with the subprogram's size, and the
// other symbols inside it move from the regular-symbol list into that symbol's contained
// symbols. When no symbol of the subprogram's name starts it, a new symbol is made for it and
// appended at the end of the regular-symbol list.
void FixSymbolsFromDebugInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& subprograms);
