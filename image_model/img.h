// The image model's public interface: handles, kinds, opening and closing an image, the
// accessors, the look-ups, and a routine's open, close and instruction walk.
//
// Images, sections, routines and symbols live in record pools and are reached only through
// their handles (IMG, SEC, RTN, SYM; 0 is the invalid handle of every kind). The tools and the
// kit's callers need only this header. The model's own records, allocators, lists and load
// steps are in image_model/img_internal.h, which no tool includes.
#pragma once

#include <string>

#include "duz/types.h"

// ---------------------------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------------------------

enum IMG_TYPE {
    IMG_TYPE_INVALID = 0,      // not yet set
    IMG_TYPE_STATIC = 1,       // ET_EXEC without PT_INTERP
    IMG_TYPE_DYNAMIC = 2,      // ET_EXEC with PT_INTERP
    IMG_TYPE_SHAREDLIB = 3,    // ET_DYN
    IMG_TYPE_RELOCATABLE = 4,  // ET_REL
    IMG_TYPE_MEMORY = 5,       // bytes taken from memory, not from a file
};

// Properties asked through IMG_HasProperty.
enum IMG_PROPERTY : INT32 {
    IMG_PROPERTY_SHSTK_ENABLED = 1,  // shadow-stack compatible
    IMG_PROPERTY_IBT_ENABLED = 2,    // indirect-branch-tracking compatible
};

enum SEC_TYPE {
    SEC_TYPE_INVALID = 0,
    SEC_TYPE_UNUSED = 1,
    SEC_TYPE_REGREL = 2,
    SEC_TYPE_DYNREL = 3,
    SEC_TYPE_EXEC = 4,
    SEC_TYPE_DATA = 5,
    SEC_TYPE_DYNAMIC = 6,
    SEC_TYPE_OPD = 7,
    SEC_TYPE_GOT = 8,
    SEC_TYPE_STACK = 9,
    SEC_TYPE_PLTO = 10,
    SEC_TYPE_HASH = 11,
    SEC_TYPE_UNW = 13,
    SEC_TYPE_UNWI = 14,
    SEC_TYPE_REGSYM = 15,
    SEC_TYPE_DYNSYM = 16,
    SEC_TYPE_DEBUG = 17,
    SEC_TYPE_BSS = 18,
    SEC_TYPE_SYMSTR = 19,
    SEC_TYPE_DYNSTR = 20,
    SEC_TYPE_SECSTR = 21,
    SEC_TYPE_COMMENT = 22,
    SEC_TYPE_LAST = 22,
};

enum SEC_STATE {
    SEC_STATE_INVALID = 0,
    SEC_STATE_RAW_I = 1,
    SEC_STATE_CHUNKED_I = 2,
    SEC_STATE_DISASSEMBLED = 3,
    SEC_STATE_CHUNKED_O = 4,
    SEC_STATE_COOKED = 5,
    SEC_STATE_RAW_O = 6,
};

enum SEGMENT_TYPE {
    SEGMENT_TYPE_INVALID = 0,
    SEGMENT_TYPE_TEXT = 1,
    SEGMENT_TYPE_DATA = 2,
    SEGMENT_TYPE_BSS = 3,
    SEGMENT_TYPE_STACK = 4,
    SEGMENT_TYPE_THREAD = 5,
    SEGMENT_TYPE_NOTLOADED = 6,
};

enum VAL_TYPE {
    VAL_TYPE_INVALID = 0,
    VAL_TYPE_NONE = 1,
    VAL_TYPE_RTN = 6,
    VAL_TYPE_SEC = 7,
    VAL_TYPE_DATA = 11,
    VAL_TYPE_IADDR = 12,
};

enum SYM_STATE {
    SYM_STATE_INVALID = 0,
    SYM_STATE_RAW = 1,
    SYM_STATE_LINKED = 2,
    SYM_STATE_FINAL = 3,
};

enum SYM_IFUNC_TYPE {
    SYM_IFUNC_TYPE_NONE = 0,
    SYM_IFUNC_TYPE_RESOLVER = 1,
    SYM_IFUNC_TYPE_IMPLEMENTATION = 2,
    SYM_IFUNC_TYPE_GENERATED = 3,
};

// Short names of the kinds for diagnostic texts ("INVD" for codes without a name).
const char* SEC_TYPE_StringShort(UINT32 type);
const char* SEC_STATE_StringShort(UINT32 state);
const char* SEGMENT_TYPE_StringShort(UINT32 segment);

// ---------------------------------------------------------------------------------------------
// Symbol reading: DUZ_InitSymbols switches it on (the tools call it before DUZ_Init);
// DUZ_SymbolsInit tells whether it is on.
// ---------------------------------------------------------------------------------------------
void DUZ_InitSymbols();
bool DUZ_SymbolsInit();

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------
inline IMG IMG_Invalid() { return IMG(0); }
inline SEC SEC_Invalid() { return SEC(0); }
inline RTN RTN_Invalid() { return RTN(0); }
inline SYM SYM_Invalid() { return SYM(0); }
inline bool IMG_Valid(IMG img) { return img.index() != 0; }
inline bool SEC_Valid(SEC sec) { return sec.index() != 0; }
inline bool RTN_Valid(RTN rtn) { return rtn.index() > 0; }
inline bool SYM_Valid(SYM sym) { return sym.index() != 0; }
INS INS_Invalid();
bool INS_Valid(INS ins);

// ---------------------------------------------------------------------------------------------
// Opening and closing an image; one image and one routine open at a time.
// ---------------------------------------------------------------------------------------------
IMG IMG_Open(const std::string& path);
void IMG_Close(IMG img);
// The image opened through IMG_Open (the invalid handle when none is open).
IMG GetOpenImg();

// ---------------------------------------------------------------------------------------------
// Image-level look-ups over sections and symbols (original addresses, without load offset)
// ---------------------------------------------------------------------------------------------
SEC IMG_FindSecByName(IMG img, const std::string& name);
SEC IMG_FindSecByNameWithType(IMG img, const std::string& name, SEC_TYPE type);
SEC IMG_FindSecByIaddr(IMG img, ADDRINT iaddr);
SEC IMG_FindSecByIaddrEndInclusive(IMG img, ADDRINT iaddr);
UINT32 IMG_NumSec(IMG img);
UINT32 IMG_NumRegsym(IMG img);
UINT32 IMG_NumDynsym(IMG img);
SYM IMG_FindRegsymByName(IMG img, const char* name);
bool IMG_IsAddressInImage(IMG img, ADDRINT address);

// ---------------------------------------------------------------------------------------------
// Section operations
// ---------------------------------------------------------------------------------------------
bool SEC_ContainsIaddr(SEC sec, ADDRINT iaddr);
bool SEC_ContainsIaddrEndInclusive(SEC sec, ADDRINT iaddr);
UINT32 SEC_NumRtn(SEC sec);
RTN SEC_FindRtnByName(SEC sec, const std::string& name);
RTN SEC_FindRtnByIaddr(SEC sec, ADDRINT iaddr);
// Little-endian readers of the section's bytes.
UINT64 SEC_GetUnalignedIDataByOffsetUINT64(SEC sec, UINT64 offset);
UINT64 SEC_GetIDataByOffsetUINT64(SEC sec, UINT64 offset);
UINT64 SEC_GetIDataUINT64(SEC sec, ADDRINT iaddr);
INT32 SEC_GetUnalignedIDataByOffsetINT32(SEC sec, UINT64 offset);
UINT32 SEC_GetIDataByOffsetUINT32(SEC sec, UINT64 offset);
INT32 SEC_GetIDataINT32(SEC sec, ADDRINT iaddr);

// ---------------------------------------------------------------------------------------------
// Accessors: the application's image list
// ---------------------------------------------------------------------------------------------
IMG APP_ImgHead();
IMG APP_ImgTail();
IMG IMG_Next(IMG img);
IMG IMG_Prev(IMG img);
IMG IMG_FindByAddress(ADDRINT address);

// Accessors: images
SEC IMG_SecHead(IMG img);
SEC IMG_SecTail(IMG img);
SYM IMG_RegsymHead(IMG img);
const std::string& IMG_Name(IMG img);
ADDRINT IMG_LoadOffset(IMG img);
ADDRINT IMG_StartAddress(IMG img);
USIZE IMG_SizeMapped(IMG img);
IMG_TYPE IMG_Type(IMG img);
bool IMG_IsMainExecutable(IMG img);
bool IMG_IsInterpreter(IMG img);
bool IMG_IsVDSO(IMG img);
bool IMG_IsStaticExecutable(IMG img);
bool IMG_hasLinesData(IMG img);
UINT32 IMG_NumRegions(IMG img);
ADDRINT IMG_RegionLowAddress(IMG img, UINT32 n);
ADDRINT IMG_RegionHighAddress(IMG img, UINT32 n);
ADDRINT IMG_LowAddress(IMG img);
ADDRINT IMG_HighAddress(IMG img);
ADDRINT IMG_Entry(IMG img);
ADDRINT IMG_EntryAddress(IMG img);
ADDRINT IMG_Gp(IMG img);
bool IMG_HasProperty(IMG img, IMG_PROPERTY property);

// Accessors: sections
IMG SEC_Img(SEC sec);
SEC SEC_Next(SEC sec);
SEC SEC_Prev(SEC sec);
ADDRINT SEC_Address(SEC sec);
UINT64 SEC_Size(SEC sec);
bool SEC_IsReadable(SEC sec);
bool SEC_IsWriteable(SEC sec);
bool SEC_IsExecutable(SEC sec);
RTN SEC_RtnHead(SEC sec);
RTN SEC_RtnTail(SEC sec);
const std::string& SEC_Name(SEC sec);
SEC_TYPE SEC_Type(SEC sec);
bool SEC_Mapped(SEC sec);
const void* SEC_Data(SEC sec);

// Accessors: routines
ADDRINT RTN_Address(RTN rtn);
void* RTN_Funptr(RTN rtn);
RTN RTN_Next(RTN rtn);
RTN RTN_Prev(RTN rtn);
const std::string& RTN_Name(RTN rtn);
SEC RTN_Sec(RTN rtn);
SYM RTN_Sym(RTN rtn);
UINT32 RTN_Id(RTN rtn);
bool RTN_IsArtificial(RTN rtn);
UINT64 RTN_Range(RTN rtn);
UINT64 RTN_Size(RTN rtn);

// Accessors: symbols
SYM SYM_Next(SYM sym);
SYM SYM_Prev(SYM sym);
const std::string& SYM_Name(SYM sym);
ADDRINT SYM_Value(SYM sym);
ADDRINT SYM_Address(SYM sym);
UINT32 SYM_Index(SYM sym);
bool SYM_Dynamic(SYM sym);
bool SYM_GeneratedByDuz(SYM sym);

// Accessors: instructions of a fetched routine
INS INS_Next(INS ins);
INS INS_Prev(INS ins);
ADDRINT INS_Address(INS ins);
ADDRINT INS_DirectControlFlowTargetAddress(INS ins);
ADDRINT INS_DirectBranchOrCallTargetAddress(INS ins);
ADDRINT INS_NextAddress(INS ins);
UINT64 INS_Size(INS ins);
RTN INS_Rtn(INS ins);

// ---------------------------------------------------------------------------------------------
// Routine look-ups and creation (addresses with load offset)
// ---------------------------------------------------------------------------------------------
RTN RTN_FindByAddress(ADDRINT address);
std::string RTN_FindNameByAddress(ADDRINT address);
RTN IMG_FindRtnByName(IMG img, const std::string& name);
RTN RTN_FindByName(IMG img, const char* name);
RTN RTN_CreateAt(ADDRINT address, std::string name);

// ---------------------------------------------------------------------------------------------
// Routine open, close and instruction access
// ---------------------------------------------------------------------------------------------
void RTN_Open(RTN rtn);
void RTN_Close(RTN rtn);
INS RTN_InsHead(RTN rtn);
INS RTN_InsTail(RTN rtn);
void RTN_OpenAndFetch(RTN rtn);
INS RTN_InsHeadOnly(RTN rtn);
UINT32 RTN_NumIns(RTN rtn);
