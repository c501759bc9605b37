// The symbol record: allocation, initialisation, state, contained symbols, release.
#include "image_model/lists.h"
#include "image_model/name_strings.h"

ARRAYBASE SymArrayBase("sym pool", 131072);
ARRAYSTRIPE<SYM_STRUCT_BASE> SymStripeBase(&SymArrayBase, "sym stripe base", "core");

std::string SYM_StringShort(SYM sym) {
    const std::string* name = SYM_nameptr(sym);
    return "sym[" + decstr(sym.index()) + "," + (name != nullptr ? *name : std::string()) + "," +
           StringFromAddrint(SYM_value_i(sym)) + "," + decstr(SYM_size_i(sym)) + "]";
}

SYM SYM_Alloc() {
    SYM sym(SymArrayBase.New());
    SymArrayBase.Memset(sym.index(), 0);
    SYM_allocated_Set(sym, true);
    SYM_state_Set(sym, SYM_STATE_INVALID);
    SYM_prev(sym) = SYM_Invalid();
    SYM_next(sym) = SYM_Invalid();
    return sym;
}

void SYM_Init(SYM sym, VAL_TYPE type, bool dynamic, SYM_IFUNC_TYPE ifunc, const std::string& name, UINT32 index,
              ADDRINT value, UINT32 size, const Elf64_Sym* entry, bool global, bool original, UINT32 nameOffset) {
    SYM_dynamic_Set(sym, dynamic);
    SYM_ifunc_type_Set(sym, static_cast<SYM_IFUNC_TYPE>(ifunc & 0xf));
    std::string* copy = NewNameString(name);
    DeleteNameString(SYM_nameptr(sym));
    SYM_nameptr(sym) = copy;
    SYM_index_i(sym) = index;
    SYM_value_i(sym) = value;
    SYM_size_i(sym) = size;
    SYM_elf_record(sym) = entry;
    SYM_original_Set(sym, original);
    ASSERTX(type != VAL_TYPE_INVALID);
    SYM_type_Set(sym, static_cast<VAL_TYPE>(type & 0xff));
    SYM_global_Set(sym, global);
    SYM_name_offset(sym) = nameOffset;
    SYM_StateSet(sym, SYM_STATE_RAW);
    SYM_contained_head(sym) = SYM_Invalid();
}

void SYM_StateSet(SYM sym, SYM_STATE state) {
    const UINT32 current = SYM_state(sym);
    const UINT32 legal = current < UINT32(SYM_STATE_FINAL) ? current + 1 : UINT32(SYM_STATE_FINAL);
    SYM_state_Set(sym, static_cast<SYM_STATE>(state & 0xf));
    ASSERT(static_cast<UINT32>(state) == legal, "bad state change for " + SYM_StringShort(sym) + "\n");
}

void SYM_SetSize(SYM sym, UINT32 size) { SYM_size_i(sym) = size; }

void SYM_ValueSetIaddr(SYM sym, ADDRINT address) {
    ASSERTX(SYM_type(sym) == VAL_TYPE_IADDR);
    SYM_val(sym) = address;
}

namespace {
// The contained-symbol list appended to last: its holder, its head and its last member. The
// debug-information merge adds the symbols of one range to one holder in a run, and a file can
// put any number of symbols into one range; remembering the end keeps each append constant
// time instead of a walk of the whole list. Freeing any of the three records forgets it.
struct CONTAINED_END {
    SYM holder;
    SYM head;
    SYM last;
};
CONTAINED_END containedEnd;
UINT64 containedSteps = 0;
}  // namespace

UINT64 SYM_ContainedListSteps() { return containedSteps; }

void SYM_AddContainedSymbol(SYM sym, SYM contained_sym) {
    ASSERTX(SYM_valid(sym));
    ASSERTX(SYM_valid(contained_sym));
    SYM_next(contained_sym) = SYM_Invalid();
    SYM_prev(contained_sym) = SYM_Invalid();
    SYM head = SYM_contained_head(sym);
    if (!SYM_valid(head)) {
        SYM_contained_head(sym) = contained_sym;
        containedEnd = {sym, contained_sym, contained_sym};
        return;
    }
    SYM last = head;
    if (containedEnd.holder == sym && containedEnd.head == head && containedEnd.last != contained_sym &&
        !SYM_valid(SYM_next(containedEnd.last))) {
        last = containedEnd.last;
    } else {
        while (SYM_valid(SYM_next(last))) {
            last = SYM_next(last);
            ++containedSteps;
        }
    }
    SYM_next(last) = contained_sym;
    SYM_prev(contained_sym) = last;
    containedEnd = {sym, head, contained_sym};
}

void SYM_Free(SYM sym) {
    // A handle the pool never handed out is refused before the record is read.
    ASSERTQ(SymArrayBase.InUse(sym.index()) && SYM_allocated(sym), "SYM_allocated(sym)");
    if (sym == containedEnd.holder || sym == containedEnd.head || sym == containedEnd.last) containedEnd = {};
    DeleteNameString(SYM_nameptr(sym));
    SYM_nameptr(sym) = nullptr;
    SYM_allocated_Set(sym, false);
    SymArrayBase.Free(sym.index());
}
