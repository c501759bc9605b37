// The bottom of the instruction fetch: where a routine's bytes are read, and the decoding of one
// instruction from them. The sweep, the outside ranges and the first-instruction decode all read
// through here; nothing here calls back into them.
#pragma once

#include "image_model/bytes_view.h"
#include "image_model/img_internal.h"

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
