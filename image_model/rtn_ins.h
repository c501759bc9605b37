// Routine open and close, the routine's instructions, and the pieces of the instruction fetch
// shared by its source files.
#pragma once

#include "image_model/img_internal.h"
#include "image_model/elf_reader.h"

// Where the bytes of a routine's addresses are read during a fetch: position = address +
// offset. Unless unbounded (images whose code is read in place in memory), only positions
// inside view, the image's mapped bytes, are ever read.
struct FETCH_BYTES {
    ADDRINT offset = 0;
    ELF_BYTES_VIEW view;
    bool unbounded = false;
};

// The byte window of rtn's section: the virtual offset and the image's mapped bytes.
FETCH_BYTES FetchBytesOf(RTN rtn);

// Decodes one instruction of address into ins, reading at most maxBytes bytes (never more than
// 15, never past the window). On success the instruction's address is set and *next is the
// address just after it. maxBytes 0 decodes nothing.
bool FetchDecodeIns(const FETCH_BYTES& bytes, INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next);

// Decodes rtn's instructions into one block on its block list, once until RTN_Close.
void FetchRtnIns(RTN rtn);
// Linear sweep of [from, to) (positions) into bbl.
void DisassembleRegion(RTN rtn, BBL bbl, ADDRINT from, ADDRINT to, UINT64 startPos, UINT64 endPos, UINT64 maxEndPos,
                       UINT64 offset);

// Forgets the open routine without closing it.
void ResetOpenRtn();
