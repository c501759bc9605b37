// Routine discovery: the routines of an image's code sections, made from its address-sorted
// symbol list.
#pragma once

#include <map>

#include "image_model/img.h"

// The largest range one routine is given; a larger extent becomes a chain of routines.
constexpr UINT64 RTN_MAX_RANGE = 200000;

// The code ranges of an image: start address (load offset included) to size.
typedef std::map<ADDRINT, UINT64> CODE_RANGE_MAP;

// Makes, sizes and names all routines of the image (one per distinct symbol address inside a
// code range, plus artificial routines named after the section for code that no symbol covers),
// enters them into the routine map and makes sure a routine named "_init" exists where the
// image has an init function. Called once per image, when it has no routines yet.
void MakeRtns(IMG img);

// One entry per non-empty code section, keyed by its address; a section whose start is already
// a key gives no range.
CODE_RANGE_MAP FindCodeRanges(IMG img);

// Gives rtn the range size, cutting it into pieces of RTN_MAX_RANGE bytes (artificial routines
// inserted after it in its section) while size is larger. Returns the last piece.
RTN FinalizeRtn(RTN rtn, UINT64 size);

// Lets rtn take sym's name, address and symbol when sym's name has the shorter base name (the
// part before the first '@'), or the same base name with a version part where rtn's has none.
void UseShortName(RTN rtn, SYM sym);
