// The routine record: allocation with its defaults, name and address, release.
#include "duz/ins.h"
#include "duz/util.h"
#include "image_model/lists.h"
#include "image_model/name_strings.h"

ARRAYBASE RtnArrayBase("rtn pool", 65536);
ARRAYSTRIPE<RTN_STRUCT_BASE> RtnStripeBase(&RtnArrayBase, "rtn stripe base", "core");

const std::string StringNoname("*noname*");
const std::string StringNofile("*nofile*");

namespace {
// Serial numbers of routines: from 1, never reset, never given twice.
volatile UINT32 RtnSerialCounter = 1;

inline bool BBL_valid(BBL bbl) { return bbl.index() > 0; }
}  // namespace

RTN RTN_Alloc() {
    RTN rtn(RtnArrayBase.New());
    RtnArrayBase.Memset(rtn.index(), 0);
    RTN_allocated_Set(rtn, true);
    RTN_sec(rtn) = SEC_Invalid();
    RTN_prev(rtn) = RTN_Invalid();
    RTN_next(rtn) = RTN_Invalid();
    RTN_sym(rtn) = SYM_Invalid();
    RTN_bbl_head(rtn) = BBL();
    RTN_bbl_tail(rtn) = BBL();
    RTN_bbl_ins_head_only(rtn) = BBL();
    RTN_ext_head(rtn) = EXT();
    RTN_vaddr_i(rtn) = 0;
    RTN_size(rtn) = 0;
    // Most routines take their symbol's name; none has a file of its own: both defaults are
    // shared, not copied into every routine.
    RTN_nameptr(rtn) = &StringNoname;
    RTN_name_owned_Set(rtn, false);
    RTN_fileptr(rtn) = &StringNofile;
    UINT32 id;
    ATOMIC_Increment32(&RtnSerialCounter, 1, &id);
    RTN_id(rtn) = id;
    return rtn;
}

void RTN_SetName(RTN rtn, const std::string& name) {
    ASSERTX(RTN_nameptr(rtn) != NULL);
    const std::string* copy = NewNameString(name);  // before the old one goes: name may be it
    if (RTN_name_owned(rtn)) DeleteNameString(RTN_nameptr(rtn));
    RTN_nameptr(rtn) = copy;
    RTN_name_owned_Set(rtn, true);
}

void RTN_ShareName(RTN rtn, const std::string* name) {
    ASSERTX(RTN_nameptr(rtn) != NULL);
    ASSERTX(name != NULL);
    if (RTN_name_owned(rtn)) DeleteNameString(RTN_nameptr(rtn));
    RTN_nameptr(rtn) = name;
    RTN_name_owned_Set(rtn, false);
}

void RTN_SetVaddr(RTN rtn, ADDRINT address) { RTN_vaddr_i(rtn) = address; }

// No routine of this system carries extensions: the kit keeps no extension records for the
// image model, so a routine's extension list is always empty.
INT32 RTN_NumAttrCrosslink(RTN rtn) {
    INT32 n = 0;
    ASSERT(RTN_ext_head(rtn).index() <= 0, "routine extensions are not supported\n");
    return n;
}

void RTN_RemoveAllExt(RTN rtn) {
    ASSERT(RTN_ext_head(rtn).index() <= 0, "routine extensions are not supported\n");
}

void RTN_Free(RTN rtn) {
    // A handle the pool never handed out is refused before the record is read.
    ASSERTQ(RtnArrayBase.InUse(rtn.index()) && RTN_allocated(rtn), "RTN_allocated(rtn)");
    ASSERTX(!SEC_valid(RTN_sec(rtn)));
    ASSERTX(!BBL_valid(RTN_bbl_head(rtn)));
    ASSERTX(!BBL_valid(RTN_bbl_tail(rtn)));
    // With an empty extension list there is no cross-linked extension to warn about.
    ASSERTX(RTN_nameptr(rtn));
    if (RTN_name_owned(rtn)) DeleteNameString(RTN_nameptr(rtn));
    RTN_nameptr(rtn) = nullptr;
    RTN_name_owned_Set(rtn, false);
    ASSERTX(RTN_fileptr(rtn));
    RTN_fileptr(rtn) = nullptr;
    ASSERTX(RTN_NumAttrCrosslink(rtn) == 0);
    RTN_allocated_Set(rtn, false);
    RtnArrayBase.Free(rtn.index());
}

UINT32 RTN_numIns(RTN rtn) {
    UINT32 n = 0;
    for (BBL bbl = RTN_bbl_head(rtn); bbl.index() > 0; bbl = BBL_next(bbl)) n += BBL_NumIns(bbl);
    return n;
}

UINT32 RTN_ByteSize(RTN rtn) {
    UINT32 n = 0;
    for (BBL bbl = RTN_bbl_head(rtn); bbl.index() > 0; bbl = BBL_next(bbl)) n += BBL_ByteSize(bbl);
    return n;
}
