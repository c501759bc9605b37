// The records behind the image model's handles, their pools and their field accessors. Internal
// to the model: its source files reach it through image_model/img_internal.h.
//
// Records are stored by value in the kit's record stores and move whenever a record of the same
// kind is allocated: keep handles, never addresses or references of records, across any
// allocation (IMG_Alloc, SEC_Alloc, RTN_Alloc, SYM_Alloc). Records own their names as heap
// strings (std::string*), which do not move.
//
// Field accessors are named after the fields and defined at the end of this file by
// DUZ_RECORD_FIELD and DUZ_RECORD_BITS. Plain fields return a reference to the field of
// the record, usable on either side of an assignment (`RTN_size(rtn) = n;`). Bit fields (the flags,
// states and kinds) have a reader `X_field(h)` and a writer `X_field_Set(h, value)`.
#pragma once

#include <elf.h>

#include <string>

#include "duz/record_store.h"
#include "duz/types.h"
#include "image_model/img.h"

// ---------------------------------------------------------------------------------------------
// Image record
// ---------------------------------------------------------------------------------------------

// One loadable segment; valid when seg_vaddr_i is not all ones.
struct IMG_SEGMENT {
    UINT64 seg_vaddr_i;
    UINT64 seg_offset_i;
    UINT64 seg_fsize_i;
    UINT64 seg_vsize_i;
};
inline constexpr IMG_SEGMENT IMG_SEGMENT_INVALID = {~UINT64(0), ~UINT64(0), ~UINT64(0), ~UINT64(0)};
inline bool IMG_SEGMENT_Valid(const IMG_SEGMENT& seg) { return seg.seg_vaddr_i != ~UINT64(0); }

// One address region, both bounds included.
struct IMG_REGION {
    char name[16];
    UINT64 low;
    UINT64 high;
};

// An optional loader-information block: its first field is a separate malloc'ed allocation.
struct IMG_LOADER_INFO {
    void* data;
};

struct IMG_STRUCT_BASE {
    UINT32 IMG_allocated : 1;
    UINT32 IMG_runtime_loaded : 1;
    UINT32 IMG_main_executable : 1;
    UINT32 IMG_interpreter : 1;
    UINT32 IMG_vdso : 1;
    UINT32 IMG_elfclass32 : 1;
    UINT32 IMG_shstk : 1;
    UINT32 IMG_ibt : 1;
    UINT32 IMG_decode_from_file : 1;
    UINT32 IMG_owns_bytes : 1;  // the image's bytes are the reader's mapping, released with the image
    UINT32 IMG_type : 8;
    IMG IMG_prev;
    IMG IMG_next;
    SEC IMG_first_sec;
    SEC IMG_sec_head;
    SEC IMG_sec_tail;
    SYM IMG_first_regsym;
    SYM IMG_regsym_head;
    SYM IMG_regsym_tail;
    SYM IMG_first_dynsym;
    SYM IMG_dynsym_head;
    SYM IMG_dynsym_tail;
    ADDRINT IMG_entry;
    ADDRINT IMG_init;
    ADDRINT IMG_gp;
    UINT64 phys_virt_delta;
    IMG_SEGMENT IMG_text_segment;
    INT32 IMG_num_data_segments;
    IMG_SEGMENT* IMG_data_segments;  // owned, new[]
    std::string* IMG_name;           // owned
    void* IMG_start_address;         // the image's bytes (released by IMG_ReleaseBytes)
    UINT32 IMG_size_mapped;
    UINT64 IMG_load_offset;
    ADDRINT IMG_low_address;
    ADDRINT IMG_high_address;
    IMG_REGION* IMG_regions;  // owned, new[]
    UINT32 IMG_num_regions;
    APP IMG_app;
    IMG_LOADER_INFO* IMG_loader_info;  // owned, malloc
    Elf64_Shdr* IMG_converted_shdrs;   // owned, malloc
    bool IMG_has_lines_data;
};

extern ARRAYBASE ImgArrayBase;
extern ARRAYSTRIPE<IMG_STRUCT_BASE> ImgStripeBase;

// ---------------------------------------------------------------------------------------------
// Section record
// ---------------------------------------------------------------------------------------------

struct SEC_STRUCT_BASE {
    UINT32 SEC_allocated : 1;
    UINT32 SEC_mapped : 1;
    UINT32 SEC_readonly : 1;
    UINT32 SEC_on_disk : 1;
    UINT32 SEC_cooked : 1;
    UINT32 SEC_state : 4;
    UINT32 SEC_type : 8;
    UINT32 SEC_segment : 4;
    IMG SEC_img;
    SEC SEC_prev;
    SEC SEC_next;
    RTN SEC_rtn_head;
    RTN SEC_rtn_tail;
    std::string* SEC_name;  // owned
    const UINT8* SEC_data_i;
    UINT32 SEC_alignment;
    UINT32 SEC_index_i;
    UINT32 SEC_size_i;
    UINT64 SEC_offset_i;
    ADDRINT SEC_vaddr_i;
    const Elf64_Shdr* SEC_shdr;
};

extern ARRAYBASE SecArrayBase;
extern ARRAYSTRIPE<SEC_STRUCT_BASE> SecStripeBase;

// ---------------------------------------------------------------------------------------------
// Routine record
// ---------------------------------------------------------------------------------------------

struct RTN_STRUCT_BASE {
    UINT32 RTN_allocated : 1;
    UINT32 RTN_in_map : 1;
    UINT32 RTN_fetched : 1;
    UINT32 RTN_hasOutsideBranch : 1;
    UINT32 RTN_artificial : 1;
    UINT32 RTN_name_owned : 1;  // RTN_nameptr is the routine's own copy (else a shared string)
    SYM RTN_sym;
    SEC RTN_sec;
    RTN RTN_prev;
    RTN RTN_next;
    BBL RTN_bbl_head;
    BBL RTN_bbl_tail;
    BBL RTN_bbl_ins_head_only;
    // The name: the routine's own copy, or a string it shares and does not free (the default
    // "*noname*", or the name of the routine's symbol, which outlives the routine).
    const std::string* RTN_nameptr;
    const std::string* RTN_fileptr;  // the shared "*nofile*"
    UINT64 RTN_vaddr_i;
    UINT64 RTN_size;
    UINT32 RTN_id;
    EXT RTN_ext_head;
};

extern ARRAYBASE RtnArrayBase;
extern ARRAYSTRIPE<RTN_STRUCT_BASE> RtnStripeBase;

// The defaults of a new routine's name and file.
extern const std::string StringNoname;  // "*noname*"
extern const std::string StringNofile;  // "*nofile*"

// ---------------------------------------------------------------------------------------------
// Symbol record
// ---------------------------------------------------------------------------------------------

struct SYM_STRUCT_BASE {
    UINT32 SYM_allocated : 1;
    UINT32 SYM_original : 1;
    UINT32 SYM_dynamic : 1;
    UINT32 SYM_ifunc_type : 4;
    UINT32 SYM_global : 1;
    UINT32 SYM_state : 4;
    UINT32 SYM_type : 8;
    IMG SYM_img;
    SYM SYM_prev;
    SYM SYM_next;
    std::string* SYM_nameptr;  // owned
    UINT32 SYM_index_i;
    UINT32 SYM_size_i;
    UINT64 SYM_value_i;
    UINT64 SYM_val;
    UINT32 SYM_name_offset;
    SYM SYM_contained_head;
    const Elf64_Sym* SYM_elf_record;
};

extern ARRAYBASE SymArrayBase;
extern ARRAYSTRIPE<SYM_STRUCT_BASE> SymStripeBase;

// ---------------------------------------------------------------------------------------------
// Field accessors
// ---------------------------------------------------------------------------------------------

#define DUZ_RECORD_FIELD(HANDLE, STRIPE, FIELD, TYPE) \
    inline TYPE& FIELD(HANDLE h) { return STRIPE[h.index()].FIELD; }
#define DUZ_RECORD_BITS(HANDLE, STRIPE, FIELD, TYPE)                                   \
    inline TYPE FIELD(HANDLE h) { return static_cast<TYPE>(STRIPE[h.index()].FIELD); } \
    inline void FIELD##_Set(HANDLE h, TYPE value) { STRIPE[h.index()].FIELD = static_cast<UINT32>(value); }

DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_allocated, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_runtime_loaded, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_main_executable, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_interpreter, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_vdso, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_elfclass32, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_shstk, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_ibt, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_decode_from_file, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_owns_bytes, bool)
DUZ_RECORD_BITS(IMG, ImgStripeBase, IMG_type, IMG_TYPE)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_prev, IMG)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_next, IMG)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_first_sec, SEC)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_sec_head, SEC)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_sec_tail, SEC)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_first_regsym, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_regsym_head, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_regsym_tail, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_first_dynsym, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_dynsym_head, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_dynsym_tail, SYM)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_entry, ADDRINT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_init, ADDRINT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_gp, ADDRINT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, phys_virt_delta, UINT64)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_text_segment, IMG_SEGMENT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_num_data_segments, INT32)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_data_segments, IMG_SEGMENT*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_name, std::string*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_start_address, void*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_size_mapped, UINT32)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_load_offset, UINT64)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_low_address, ADDRINT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_high_address, ADDRINT)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_regions, IMG_REGION*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_num_regions, UINT32)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_app, APP)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_loader_info, IMG_LOADER_INFO*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_converted_shdrs, Elf64_Shdr*)
DUZ_RECORD_FIELD(IMG, ImgStripeBase, IMG_has_lines_data, bool)

DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_allocated, bool)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_mapped, bool)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_readonly, bool)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_on_disk, bool)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_cooked, bool)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_state, SEC_STATE)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_type, SEC_TYPE)
DUZ_RECORD_BITS(SEC, SecStripeBase, SEC_segment, SEGMENT_TYPE)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_img, IMG)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_prev, SEC)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_next, SEC)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_rtn_head, RTN)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_rtn_tail, RTN)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_name, std::string*)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_data_i, const UINT8*)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_alignment, UINT32)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_index_i, UINT32)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_size_i, UINT32)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_offset_i, UINT64)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_vaddr_i, ADDRINT)
DUZ_RECORD_FIELD(SEC, SecStripeBase, SEC_shdr, const Elf64_Shdr*)

DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_allocated, bool)
DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_in_map, bool)
DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_fetched, bool)
DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_hasOutsideBranch, bool)
DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_artificial, bool)
DUZ_RECORD_BITS(RTN, RtnStripeBase, RTN_name_owned, bool)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_sym, SYM)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_sec, SEC)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_prev, RTN)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_next, RTN)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_bbl_head, BBL)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_bbl_tail, BBL)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_bbl_ins_head_only, BBL)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_nameptr, const std::string*)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_fileptr, const std::string*)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_vaddr_i, UINT64)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_size, UINT64)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_id, UINT32)
DUZ_RECORD_FIELD(RTN, RtnStripeBase, RTN_ext_head, EXT)

DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_allocated, bool)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_original, bool)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_dynamic, bool)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_ifunc_type, SYM_IFUNC_TYPE)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_global, bool)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_state, SYM_STATE)
DUZ_RECORD_BITS(SYM, SymStripeBase, SYM_type, VAL_TYPE)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_img, IMG)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_prev, SYM)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_next, SYM)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_nameptr, std::string*)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_index_i, UINT32)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_value_i, UINT64)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_size_i, UINT32)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_val, UINT64)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_name_offset, UINT32)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_elf_record, const Elf64_Sym*)
DUZ_RECORD_FIELD(SYM, SymStripeBase, SYM_contained_head, SYM)

#undef DUZ_RECORD_FIELD
#undef DUZ_RECORD_BITS

// Handle tests as the records' own invariants spell them (a valid handle is greater than 0).
inline bool IMG_valid(IMG img) { return img.index() > 0; }
inline bool SEC_valid(SEC sec) { return sec.index() > 0; }
inline bool RTN_valid(RTN rtn) { return rtn.index() > 0; }
inline bool SYM_valid(SYM sym) { return sym.index() > 0; }

// True when the handle names an image record that is in use (in range and allocated).
bool IMG_InUse(IMG img);

// Ownership helpers of the image's arrays: each replaces the array with a copy of the n given
// elements (n 0: none), releasing the previous one.
void IMG_SetDataSegments(IMG img, const IMG_SEGMENT* segments, INT32 n);
void IMG_SetRegions(IMG img, const IMG_REGION* regions, UINT32 n);

// One-line description of a symbol and of a section, for diagnostic texts.
std::string SYM_StringShort(SYM sym);
std::string SEC_StringShort(SEC sec);
