// The entry points of the routine instruction fetch, for routine open and the instruction
// accessors (rtn_ins.cpp). Below them: the sweep (rtn_fetch.cpp), the outside ranges
// (outside_ranges.h) and the byte window (fetch_bytes.h); none of those calls back up.
#pragma once

#include "image_model/img.h"

// Decodes rtn's instructions into one block on its block list, once until RTN_Close.
void FetchRtnIns(RTN rtn);

// Decodes rtn's first instruction alone into its one-instruction block (RTN_bbl_ins_head_only),
// trying again at each following multiple of 16 where nothing decodes, and returns it;
// INS_Invalid when nothing decodes before the routine's size is used up. The routine stays
// unfetched.
INS FetchRtnInsFirstOnly(RTN rtn);
