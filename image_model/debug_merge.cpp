// Merge of the symbol list with the subprograms of the debug information.
#include "image_model/debug_merge.h"

#include <vector>

#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/lists.h"

namespace {

// The symbols that fell into one subprogram; the first one has the lowest address. Most lists
// hold one or two symbols, and a large library has a range per function: a vector keeps each
// list at one small allocation.
typedef std::map<SymbolAddressRange, std::vector<SYM>> RANGE_MAP;

// The merge is one step of loading an image; its fatal messages carry the step's name.
[[noreturn]] void MergeFatal(int line, const std::string& text) {
    DUZ_AssertFail(__FILE__, "FixSymbolsFromDebugInfo", line, text);
}

// Phase 2: one forward pass over the symbols and the subprograms together.
void CollectRanges(IMG img, const std::map<UINT64, SymbolDebugInfo>& subprograms, RANGE_MAP& ranges) {
    SYM sym = IMG_RegsymHead(img);
    auto entry = subprograms.begin();
    while (SYM_Valid(sym) && entry != subprograms.end()) {
        const SymbolDebugInfo& subprogram = entry->second;
        const UINT64 base = subprogram.address;
        const UINT64 size = subprogram.size;
        const ADDRINT address = SYM_Address(sym);

        if (address < base) {
            // Below the subprogram.
            if (SlowAssertsEnabled() && address + SYM_size_i(sym) > base) {
                MergeFatal(__LINE__, SYM_Name(sym) + "  at " + hexstr(address) + " " + hexstr(address + SYM_size_i(sym)) +
                                     " overlaps range from debug info at " + hexstr(base) + "\n");
            }
            sym = SYM_Next(sym);
            continue;
        }
        if (address - base >= size) {
            // At or beyond the end of the subprogram.
            ++entry;
            continue;
        }
        if (address == base && SYM_Name(sym) != subprogram.name) {
            // Another name at the start: look further among the symbols at this address, else
            // compare this symbol with the next subprogram.
            const SYM next = SYM_Next(sym);
            if (SYM_Valid(next) && SYM_Address(next) == address) {
                sym = next;
            } else {
                ++entry;
            }
            continue;
        }

        if (SlowAssertsEnabled() &&
            SYM_Address(sym) + SYM_size_i(sym) > base + size) {
            MergeFatal(__LINE__, "assertion failed: (SYM_Address(sym)+SYM_size_i(sym)) <= "
                      "sym_range_debug_info.base+(ADDRINT)sym_range_debug_info.size\n");
        }
        auto found = ranges.find(SymbolAddressRange{base, size, std::string()});
        if (found != ranges.end()) {
            std::vector<SYM>& symbols = found->second;
            if (address < SYM_Address(symbols.front())) {
                symbols.insert(symbols.begin(), sym);
            } else {
                symbols.push_back(sym);
            }
        } else {
            ranges.emplace(SymbolAddressRange{base, size, subprogram.name}, std::vector<SYM>{sym});
        }
        DUZ_TRACE("IMAGE", "symbol " + SYM_Name(sym) + " at " + hexstr(address) + " in range [" + hexstr(base) + ", " +
                               hexstr(base + size) + ")\n");
        sym = SYM_Next(sym);
    }
}

// Phase 3: one symbol per range, the others folded into it.
void FoldRanges(IMG img, const RANGE_MAP& ranges) {
    const ADDRINT loadOffset = IMG_load_offset(img);
    for (const auto& [range, symbols] : ranges) {
        SYM holder = symbols.front();
        size_t firstToFold = 0;
        if (SYM_Address(holder) == range.base) {
            SYM_SetSize(holder, static_cast<UINT32>(range.size));
            firstToFold = 1;
        } else {
            DUZ_TRACE("IMAGE", "range at " + hexstr(range.base) + " starts with " + SYM_Name(holder) + " at " +
                                   hexstr(SYM_Address(holder)) + "\n");
            // The symbol's value is an original address: the range's base less the load offset.
            holder = SYM_Alloc();
            SYM_Init(holder, VAL_TYPE_RTN, true, SYM_IFUNC_TYPE_NONE, range.name, 0, range.base - loadOffset,
                     static_cast<UINT32>(range.size), nullptr, true, false, 0);
            REGSYM_Append(holder, img);
        }
        for (size_t i = firstToFold; i < symbols.size(); ++i) {
            const SYM folded = symbols[i];
            REGSYM_Unlink(folded);
            SYM_AddContainedSymbol(holder, folded);
            DUZ_TRACE("IMAGE", "symbol " + SYM_Name(folded) + " moved into " + SYM_Name(holder) + "\n");
        }
    }
}

}  // namespace

void FixSymbolsFromDebugInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& subprograms) {
    DUZ_TRACE("IMAGE", decstr(subprograms.size()) + " subprograms read for " + IMG_Name(img) + "\n");

    const ADDRINT loadOffset = IMG_load_offset(img);
    for (auto& [key, info] : subprograms) {
        DUZ_TRACE("IMAGE", "subprogram " + info.name + " at " + hexstr(info.address) + " size " + hexstr(info.size) +
                               " address " + hexstr(info.address + loadOffset) + "\n");
        info.address += loadOffset;
    }

    RANGE_MAP ranges;
    CollectRanges(img, subprograms, ranges);
    FoldRanges(img, ranges);
}
