// The process-wide routine map: which routine holds an address.
//
// Every routine of an open image is entered under the key [start, end) of its range. Look-ups
// by address search with a point key (address, address); the order of keys below makes a point
// that lies inside a range compare equal to that range, so a lower-bound search on the point
// finds the range that holds it. The look-ups themselves (RTN_FindByAddress, RTN_FindByName,
// IMG_FindRtnByName, RTN_FindNameByAddress, RTN_CreateAt) are declared in image_model/img.h.
#pragma once

#include <map>

#include "image_model/img.h"

// The key of the routine map: a range [_start, _end), or a point when _start equals _end.
struct RTN_KEY {
    // Fatal when end lies below start.
    RTN_KEY(UINT64 start, UINT64 end);

    bool IsPoint() const { return _start == _end; }

    // A range is below a point when it ends at or before the point; otherwise keys are
    // ordered by their start (two ranges with the same start are equal keys).
    bool operator<(const RTN_KEY& other) const {
        if (!IsPoint() && other.IsPoint()) return _end <= other._start;
        return _start < other._start;
    }

    UINT64 _start;
    UINT64 _end;
};

typedef std::map<RTN_KEY, RTN> RTN_MAP;

// The map of every routine of the open images. It does not own the routines.
extern RTN_MAP rtn_map;

// The entry whose range holds the address, or rtn_map.end(). Checks no lock; for the image
// model's own bookkeeping (destroying a routine, moving a routine's start).
RTN_MAP::iterator RtnMapFind(ADDRINT address);

// Enters every routine of the image, section by section in list order. A routine of range 0 is
// a fatal assertion; a routine whose range overlaps a key already in the map (the same start,
// for one) is not entered.
void AddRtnsToMap(IMG img);
