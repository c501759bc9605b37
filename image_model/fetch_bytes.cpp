// The byte window of a routine's fetch and the decoding of one instruction through it.
#include "image_model/fetch_bytes.h"

#include <algorithm>

#include "duz/client.h"
#include "duz/ins.h"

namespace {
constexpr ADDRINT MAX_INS_BYTES = 15;
}  // namespace

FETCH_BYTES FetchBytesOf(RTN rtn) {
    FETCH_BYTES bytes;
    SEC sec = RTN_Sec(rtn);
    IMG img = SEC_Img(sec);
    if (IMG_runtime_loaded(img) && !IMG_decode_from_file(img)) {
        // Code read in place in memory.
        bytes.unbounded = true;
        return bytes;
    }
    // A section without bytes in the file has nothing to decode: the view stays empty.
    if (!SEC_BytesView(sec).Valid()) return bytes;
    bytes.view = IMG_BytesView(img);
    bytes.offset = reinterpret_cast<ADDRINT>(SEC_data_i(sec)) - IMG_load_offset(img) - SEC_vaddr_i(sec);
    return bytes;
}

bool FetchDecodeIns(const FETCH_BYTES& bytes, INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next) {
    ADDRINT limit = std::min(maxBytes, MAX_INS_BYTES);
    const ADDRINT position = address + bytes.offset;
    const UINT8* start;
    if (bytes.unbounded) {
        start = reinterpret_cast<const UINT8*>(position);
    } else {
        const ADDRINT base = reinterpret_cast<ADDRINT>(bytes.view.Base());
        if (!bytes.view.Valid() || position < base || position - base >= bytes.view.Size()) return false;
        const UINT64 offset = position - base;
        limit = std::min<ADDRINT>(limit, bytes.view.Size() - offset);
        start = bytes.view.At(offset, limit);
        if (start == nullptr) return false;
    }
    if (limit == 0) return false;
    const UINT8* cursor = start;
    if (!ClientInt()->INS_InitOriginalIns(ins, cursor, static_cast<UINT32>(limit), nullptr)) return false;
    INS_SetAddress(ins, address);
    *next = address + static_cast<ADDRINT>(cursor - start);
    return true;
}
