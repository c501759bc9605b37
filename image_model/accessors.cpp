// Read-only accessors of images, sections, routines, symbols and instructions.
#include "duz/client.h"
#include "duz/ins.h"
#include "image_model/lists.h"
#include "image_model/options.h"

namespace {
// A single empty string that lives for the whole program, so accessors can return a reference to
// it when a record has no name.
const std::string emptyName;

// Returns a reference rather than a copy: either the record's own string or emptyName when the
// pointer is null.
inline const std::string& NameOf(const std::string* owned) { return owned != nullptr ? *owned : emptyName; }

// A handle of a closed image names a freed record: such a handle is refused by name. The fatal
// message gives the file, function and line of the accessor that was called with it.
#define STALE_CHECK(img)                                                                        \
    do {                                                                                        \
        if (!IMG_InUse(img)) DUZ_FATAL(std::string("The img passed to ") + __func__ + "() is stale\n"); \
    } while (0)
}  // namespace

// ---------------------------------------------------------------------------------------------
// The application's image list
// ---------------------------------------------------------------------------------------------

IMG APP_ImgHead() { return APP_img_head(AppCurrent); }
IMG APP_ImgTail() { return APP_img_tail(AppCurrent); }
IMG IMG_Next(IMG img) { return IMG_next(img); }
IMG IMG_Prev(IMG img) { return IMG_prev(img); }

// Walks the application's images from the head and stops at the first one whose range holds the
// address. If the list is empty or no image matches, the result stays IMG_Invalid().
IMG IMG_FindByAddress(ADDRINT address) {
    CheckDuzClientLock("IMG_FindByAddress");
    IMG found = IMG_Invalid();
    // The walk ends at the first handle whose index is not positive.
    for (IMG img = APP_ImgHead(); img.index() > 0; img = IMG_Next(img)) {
        if (IMG_IsAddressInImage(img, address)) {
            found = img;
            break;
        }
    }
    CheckDuzClientLock("IMG_FindByAddress");
    return found;
}

// ---------------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------------

SEC IMG_SecHead(IMG img) { return IMG_sec_head(img); }
SEC IMG_SecTail(IMG img) { return IMG_sec_tail(img); }

// Fatal when symbols were never initialised, so DUZ_InitSymbols() must come before any walk of an
// image's symbols.
SYM IMG_RegsymHead(IMG img) {
    ASSERT(DUZ_SymbolsInit(), "You must call DUZ_InitSymbols() before calling this function");
    return IMG_regsym_head(img);
}

// The validity assert runs before the stale check, so an invalid handle fails on the assert and
// never reaches IMG_InUse.
const std::string& IMG_Name(IMG img) {
    ASSERTX(IMG_valid(img));
    STALE_CHECK(img);
    return NameOf(IMG_name(img));
}

ADDRINT IMG_LoadOffset(IMG img) {
    STALE_CHECK(img);
    return IMG_load_offset(img);
}

ADDRINT IMG_StartAddress(IMG img) {
    STALE_CHECK(img);
    return reinterpret_cast<ADDRINT>(IMG_start_address(img));
}

USIZE IMG_SizeMapped(IMG img) {
    STALE_CHECK(img);
    return IMG_size_mapped(img);
}

IMG_TYPE IMG_Type(IMG img) {
    STALE_CHECK(img);
    return IMG_type(img);
}

bool IMG_IsMainExecutable(IMG img) {
    STALE_CHECK(img);
    return IMG_main_executable(img);
}

bool IMG_IsInterpreter(IMG img) {
    STALE_CHECK(img);
    return IMG_interpreter(img);
}

bool IMG_IsVDSO(IMG img) {
    STALE_CHECK(img);
    return IMG_vdso(img);
}

bool IMG_IsStaticExecutable(IMG img) {
    STALE_CHECK(img);
    // Both tests must hold: a non-main image typed IMG_TYPE_STATIC still gives false.
    return IMG_main_executable(img) && IMG_type(img) == IMG_TYPE_STATIC;
}

bool IMG_hasLinesData(IMG img) {
    STALE_CHECK(img);
    return IMG_has_lines_data(img);
}

UINT32 IMG_NumRegions(IMG img) {
    STALE_CHECK(img);
    return IMG_num_regions(img);
}

// n counts from zero, so an image with 2 regions accepts only 0 and 1. The region array must also
// be present.
ADDRINT IMG_RegionLowAddress(IMG img, UINT32 n) {
    STALE_CHECK(img);
    ASSERT(n < IMG_NumRegions(img) && IMG_regions(img) != nullptr,
           "Illegal region number passed to IMG_RegionLowAddress()\n");
    return IMG_regions(img)[n].low;
}

ADDRINT IMG_RegionHighAddress(IMG img, UINT32 n) {
    STALE_CHECK(img);
    ASSERT(n < IMG_NumRegions(img) && IMG_regions(img) != nullptr,
           "Illegal region number passed to IMG_RegionHighAddress()\n");
    return IMG_regions(img)[n].high;
}

namespace {
// Traces a warning only when the image has more than one region; with a single region it says
// nothing. The caller's return value does not change either way.
void WarnSplitImage(IMG img, const char* operation, const char* bound) {
    if (IMG_num_regions(img) > 1) {
        DUZ_TRACE("WARNING", std::string("The image is split across several regions! ") + operation + " " +
                                 "will return the " + bound + " address of the text segment only! To " +
                                 "the low and high addresses of the entire image use the " + "regions APIsi (" +
                                 NameOf(IMG_name(img)) + ")\n");
    }
}
}  // namespace

// Returns IMG_low_address even for a split image. The trace is the only sign that the value covers
// part of it.
ADDRINT IMG_LowAddress(IMG img) {
    ASSERTX(IMG_valid(img));
    STALE_CHECK(img);
    WarnSplitImage(img, "IMG_LowAddress", "low");
    return IMG_low_address(img);
}

ADDRINT IMG_HighAddress(IMG img) {
    ASSERTX(IMG_valid(img));
    STALE_CHECK(img);
    WarnSplitImage(img, "IMG_HighAddress", "high");
    return IMG_high_address(img);
}

// IMG_Entry removes the load offset and IMG_EntryAddress does not. For example, with IMG_entry
// 0x5000 and offset 0x4000, they give 0x1000 and 0x5000.
ADDRINT IMG_Entry(IMG img) { return IMG_entry(img) - IMG_load_offset(img); }
ADDRINT IMG_EntryAddress(IMG img) { return IMG_entry(img); }

// Goes through IMG_LoadOffset rather than the raw field, so a stale image is refused here. The
// entry accessors above have no such check.
ADDRINT IMG_Gp(IMG img) {
    const ADDRINT offset = IMG_LoadOffset(img);
    return IMG_gp(img) + offset;
}

// Each known property maps to its own flag. Any other value falls out of the switch into the fatal
// error, so this never returns a made-up answer.
bool IMG_HasProperty(IMG img, IMG_PROPERTY property) {
    switch (property) {
        case IMG_PROPERTY_SHSTK_ENABLED:
            return IMG_shstk(img);
        case IMG_PROPERTY_IBT_ENABLED:
            return IMG_ibt(img);
    }
    DUZ_FatalError("Unknown or invalid property used in IMG_HasProperty()");
}

// ---------------------------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------------------------

IMG SEC_Img(SEC sec) { return SEC_img(sec); }
SEC SEC_Next(SEC sec) { return SEC_next(sec); }
SEC SEC_Prev(SEC sec) { return SEC_prev(sec); }

// A memory image reports where the section's bytes are held. A section with virtual address 0
// reports 0 rather than the bare load offset. Any other section is shifted by the load offset:
// vaddr 0x2000 with offset 0x10000 gives 0x12000.
ADDRINT SEC_Address(SEC sec) {
    const IMG img = SEC_img(sec);
    if (IMG_type(img) == IMG_TYPE_MEMORY) return reinterpret_cast<ADDRINT>(SEC_data_i(sec));
    if (SEC_vaddr_i(sec) == 0) return 0;
    return SEC_vaddr_i(sec) + IMG_load_offset(img);
}

UINT64 SEC_Size(SEC sec) { return SEC_size_i(sec); }
// Readability is not tracked per section; every section is reported readable.
bool SEC_IsReadable(SEC) { return true; }
bool SEC_IsWriteable(SEC sec) { return !SEC_readonly(sec); }
bool SEC_IsExecutable(SEC sec) { return SEC_type(sec) == SEC_TYPE_EXEC; }

// Asserts the section handle first; SEC_RtnTail does the same.
RTN SEC_RtnHead(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return SEC_rtn_head(sec);
}

RTN SEC_RtnTail(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return SEC_rtn_tail(sec);
}

const std::string& SEC_Name(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return NameOf(SEC_name(sec));
}

SEC_TYPE SEC_Type(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return SEC_type(sec);
}

bool SEC_Mapped(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return SEC_mapped(sec);
}

const void* SEC_Data(SEC sec) {
    ASSERTX(SEC_Valid(sec));
    return SEC_data_i(sec);
}

// ---------------------------------------------------------------------------------------------
// Routines
// ---------------------------------------------------------------------------------------------

ADDRINT RTN_Address(RTN rtn) { return RTN_vaddr_i(rtn) + IMG_load_offset(SEC_img(RTN_sec(rtn))); }
// Built on RTN_Address, so the pointer already includes the image's load offset.
void* RTN_Funptr(RTN rtn) { return reinterpret_cast<void*>(RTN_Address(rtn)); }

// The routine checks name the handle x, as the kit's own routine accessors do.
#define RTN_CHECK(rtn)       \
    do {                     \
        const RTN x = (rtn); \
        ASSERTX(RTN_Valid(x)); \
    } while (0)

// RTN_CHECK evaluates its argument once into a local before asserting. Each routine accessor below
// asserts validity before reading.
RTN RTN_Next(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_next(rtn);
}

RTN RTN_Prev(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_prev(rtn);
}

const std::string& RTN_Name(RTN rtn) {
    RTN_CHECK(rtn);
    return NameOf(RTN_nameptr(rtn));
}

SEC RTN_Sec(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_sec(rtn);
}

SYM RTN_Sym(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_sym(rtn);
}

UINT32 RTN_Id(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_id(rtn);
}

bool RTN_IsArtificial(RTN rtn) {
    RTN_CHECK(rtn);
    return RTN_artificial(rtn);
}

// Always the routine's own extent, whatever its symbol says.
UINT64 RTN_Range(RTN rtn) {
    ASSERTX(RTN_Valid(rtn));
    return RTN_size(rtn);
}

// Prefers the symbol's size unless the knob allows unrestricted sizes. With symbol size 12 and
// routine size 20, it gives 12, or 20 with the knob set. A routine whose code runs past its
// symbol's size shows this gap.
UINT64 RTN_Size(RTN rtn) {
    ASSERTX(RTN_Valid(rtn));
    const SYM sym = RTN_sym(rtn);
    // A symbol handle with index 0 means the routine has none; this is treated like a symbol of
    // size 0.
    const UINT64 symbolSize = sym.index() != 0 ? SYM_size_i(sym) : 0;
    if (symbolSize != 0 && !KnobUnrestrictedRtnSize.Value()) return symbolSize;
    return RTN_size(rtn);
}

// ---------------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------------

SYM SYM_Next(SYM sym) { return SYM_next(sym); }
SYM SYM_Prev(SYM sym) { return SYM_prev(sym); }
const std::string& SYM_Name(SYM sym) { return NameOf(SYM_nameptr(sym)); }
ADDRINT SYM_Value(SYM sym) { return SYM_value_i(sym); }
// SYM_Value is the unshifted value; this adds the load offset of the symbol's own image.
ADDRINT SYM_Address(SYM sym) { return SYM_value_i(sym) + IMG_load_offset(SYM_img(sym)); }
UINT32 SYM_Index(SYM sym) { return SYM_index_i(sym); }
bool SYM_Dynamic(SYM sym) { return SYM_dynamic(sym); }
// True only for the generated ifunc type; every other ifunc type gives false.
bool SYM_GeneratedByDuz(SYM sym) { return SYM_ifunc_type(sym) == SYM_IFUNC_TYPE_GENERATED; }

// ---------------------------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------------------------

bool INS_Valid(INS ins) { return ins.index() != 0; }
INS INS_Invalid() { return INS(); }
INS INS_Next(INS ins) { return INS_next(ins); }
INS INS_Prev(INS ins) { return INS_prev(ins); }
ADDRINT INS_Address(INS ins) { return INS_address(ins); }

// The size is the gap to the next instruction's address: 0x1000 followed by 0x1003 gives 3. The
// assert limits it to original instructions.
UINT64 INS_Size(INS ins) {
    ASSERT(INS_IsOriginal(ins), "Only use INS_Size on original instructions");
    return INS_NextInsIaddr(ins) - INS_Address(ins);
}

// Found by address lookup, not by any link from the instruction. An instruction outside every
// routine gets whatever RTN_FindByAddress returns for that address.
RTN INS_Rtn(INS ins) { return RTN_FindByAddress(INS_Address(ins)); }

// Original instructions and calls report the recorded target. Any other direct control flow
// reports the address stored as its next instruction.
ADDRINT INS_DirectControlFlowTargetAddress(INS ins) {
    ASSERT(INS_IsDirectControlFlow(ins), "not direct control flow: " + INS_StringShort(ins) + "\n");
    if (INS_IsOriginal(ins) || INS_IsCall(ins)) return INS_DirectControlFlowTargetIaddr(ins);
    return INS_NextInsIaddr(ins);
}

ADDRINT INS_DirectBranchOrCallTargetAddress(INS ins) { return INS_DirectControlFlowTargetAddress(ins); }

// This mirrors the target accessor. For a non-original, non-call instruction, which must be direct
// control flow, the next address comes from the recorded target.
ADDRINT INS_NextAddress(INS ins) {
    if (INS_IsOriginal(ins) || INS_IsCall(ins)) return INS_NextInsIaddr(ins);
    ASSERTQ(INS_IsDirectControlFlow(ins), "INS_IsDirectControlFlow(ins)");
    return INS_DirectControlFlowTargetIaddr(ins);
}
