// The image model's own interface, for the model's source files and its tests: the records and
// their field accessors (image_model/img_records.h), record allocation, initialisation and
// release, the list operations, the steps of loading and closing an image, and the look-ups by
// original index. The tools use image_model/img.h only.
#pragma once

#include <elf.h>

#include <string>

#include "duz/types.h"
#include "image_model/img.h"
#include "image_model/img_records.h"

// ---------------------------------------------------------------------------------------------
// Steps of opening and closing
// ---------------------------------------------------------------------------------------------
// Forgets the open image without closing it.
void ResetOpenImg();
IMG ImgLoad(const std::string& fileName, const char* altName, ADDRINT loadOffset, UINT32 flags, bool* outFlag,
            void* memory);
void IMG_Destroy(IMG img);
void RTN_Destroy(RTN rtn);
void IMG_UnmapImage(IMG img);
// Lets go of the image's bytes (IMG_start_address, IMG_size_mapped), unmapping them when the image
// owns them (IMG_owns_bytes: the reader's mapping of a file, not bytes read in place in memory).
// Defined with the reader, in image_model/elf_reader.cpp.
void IMG_ReleaseBytes(IMG img);
void updateHasLinesData(IMG img);
void IMG_FreeDebugInfo(IMG img);
void IMG_OpenOsSpecfic();
// Forgets the open routine without closing it.
void ResetOpenRtn();

// ---------------------------------------------------------------------------------------------
// Record allocation, initialisation and release
// ---------------------------------------------------------------------------------------------
IMG IMG_Alloc();
void IMG_InitOriginalImg(IMG img, const std::string& name, void* bytes, UINT64 size);
void IMG_Free(IMG img);
// Releases an optional loader-information block (null: nothing).
void FreeImageLoaderInfo(void* block);

SEC SEC_Alloc();
void SEC_InitOriginalSec(SEC sec, const std::string& name, UINT32 index, ADDRINT address, UINT64 offset,
                         UINT64 size, const UINT8* data, UINT32 alignment, bool mapped, bool onDisk,
                         const Elf64_Shdr* header);
void SEC_Free(SEC sec);
void SEC_StateSet(SEC sec, SEC_STATE state);

RTN RTN_Alloc();
void RTN_SetName(RTN rtn, const std::string& name);
// The routine takes name without copying it: the string must outlive the routine or its next
// name (a symbol's name does: an image's routines go before its symbols).
void RTN_ShareName(RTN rtn, const std::string* name);
void RTN_SetVaddr(RTN rtn, ADDRINT address);
void RTN_Free(RTN rtn);
void RTN_RemoveAllExt(RTN rtn);
// Counts over the routine's instruction blocks (0 when nothing is fetched).
UINT32 RTN_numIns(RTN rtn);
UINT32 RTN_ByteSize(RTN rtn);
INT32 RTN_NumAttrCrosslink(RTN rtn);

SYM SYM_Alloc();
void SYM_Init(SYM sym, VAL_TYPE type, bool dynamic, SYM_IFUNC_TYPE ifunc, const std::string& name, UINT32 index,
              ADDRINT value, UINT32 size, const Elf64_Sym* entry, bool global, bool original, UINT32 nameOffset);
void SYM_StateSet(SYM sym, SYM_STATE state);
void SYM_SetSize(SYM sym, UINT32 size);
void SYM_ValueSetIaddr(SYM sym, ADDRINT address);
void SYM_AddContainedSymbol(SYM sym, SYM contained_sym);
// The members that SYM_AddContainedSymbol has stepped over to find a list's end, since the start
// of the process (it walks a list only when it was not the one appended to last); for the tests.
UINT64 SYM_ContainedListSteps();
void SYM_Free(SYM sym);

// ---------------------------------------------------------------------------------------------
// Lists: append, prepend, insert before, insert after, unlink (the image list has no prepend).
// Defined in image_model/lists.cpp by DUZ_LIST_OPS and DUZ_LIST_OPS_NO_PREPEND over the
// containers of image_model/lists.h.
// ---------------------------------------------------------------------------------------------
void IMG_Append(IMG child, APP parent);
void IMG_InsertBefore(IMG child, IMG before, APP parent);
void IMG_InsertAfter(IMG child, IMG after, APP parent);
void IMG_Unlink(IMG child);

void SEC_Append(SEC child, IMG parent);
void SEC_Prepend(SEC child, IMG parent);
void SEC_InsertBefore(SEC child, SEC before, IMG parent);
void SEC_InsertAfter(SEC child, SEC after, IMG parent);
void SEC_Unlink(SEC child);

void RTN_Append(RTN child, SEC parent);
void RTN_Prepend(RTN child, SEC parent);
void RTN_InsertBefore(RTN child, RTN before, SEC parent);
void RTN_InsertAfter(RTN child, RTN after, SEC parent);
void RTN_Unlink(RTN child);

void REGSYM_Append(SYM child, IMG parent);
void REGSYM_Prepend(SYM child, IMG parent);
void REGSYM_InsertBefore(SYM child, SYM before, IMG parent);
void REGSYM_InsertAfter(SYM child, SYM after, IMG parent);
void REGSYM_Unlink(SYM child);

void DYNSYM_Append(SYM child, IMG parent);
void DYNSYM_Prepend(SYM child, IMG parent);
void DYNSYM_InsertBefore(SYM child, SYM before, IMG parent);
void DYNSYM_InsertAfter(SYM child, SYM after, IMG parent);
void DYNSYM_Unlink(SYM child);

// A routine's block list (image_model/lists.cpp), kept in the routine record (RTN_bbl_head,
// RTN_bbl_tail) over the kit's block links: BBL_Append makes the block the last of rtn's blocks
// and sets BBL_rtn; BBL_Unlink takes it off that list and clears BBL_rtn, BBL_next and BBL_prev
// (BBL_Free requires them 0).
void BBL_Append(BBL bbl, RTN rtn);
void BBL_Unlink(BBL bbl);

// ---------------------------------------------------------------------------------------------
// Look-ups by the index the ELF file gives (section header index, symbol table index)
// ---------------------------------------------------------------------------------------------
SEC IMG_FindSecByOriginalIndex(IMG img, UINT32 index);
SYM IMG_FindRegsymByOriginalIndex(IMG img, UINT32 index);
SYM IMG_FindDynsymByOriginalIndex(IMG img, UINT32 index);
