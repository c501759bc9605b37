// The section record: allocation, initialisation, release, state and data readers.
#include <cstddef>
#include <cstring>
#include <iterator>

#include "image_model/bytes_view.h"
#include "image_model/lists.h"

// Section records live in a pool, and a SEC handle is an index into it; the stripe holds each
// record's base fields.
ARRAYBASE SecArrayBase("sec pool", 1024);
ARRAYSTRIPE<SEC_STRUCT_BASE> SecStripeBase(&SecArrayBase, "sec stripe base", "core");

namespace {
// Indexed by the numeric code of a section type, a section state and a segment type. ShortName
// bounds the index by the table's length, so a code past the end yields "INVD" instead of reading
// beyond the array.
const char* const secTypeNames[] = {"INVD", "UNUS", "RREL", "DREL", "EXEC", "DATA", "DYN ", "OPD ",
                                    "GOT ", "STACK", "PLTO", "HASH", "INVD", "UNW ", "UNWI", "RSYM",
                                    "DSYM", "INVD", "BSS ", "SYMZ", "DYNZ", "SECZ", "COMM"};
const char* const secStateNames[] = {"INVD", "RAWI", "CHKI", "DID", "CHKO", "COKD", "RAWO"};
const char* const segmentNames[] = {"INVD", "TEXT", "DATA", "BSS", "STCK", "THRD", "COMM"};

template <size_t N>
const char* ShortName(const char* const (&names)[N], UINT32 code) {
    return code < N ? names[code] : "INVD";
}
}  // namespace

const char* SEC_TYPE_StringShort(UINT32 type) { return ShortName(secTypeNames, type); }
const char* SEC_STATE_StringShort(UINT32 state) { return ShortName(secStateNames, state); }
const char* SEGMENT_TYPE_StringShort(UINT32 segment) { return ShortName(segmentNames, segment); }

// The name pointer is null once SEC_Free ran or before initialisation; an empty name is printed
// then.
std::string SEC_StringShort(SEC sec) {
    const std::string* name = SEC_name(sec);
    return "sec[" + decstr(sec.index()) + "," + (name != nullptr ? *name : std::string()) + "]";
}

SEC SEC_Alloc() {
    SEC sec(SecArrayBase.New());
    // The whole pool record is zeroed first, so every field not set below starts at zero.
    SecArrayBase.Memset(sec.index(), 0);
    SEC_allocated_Set(sec, true);
    SEC_state_Set(sec, SEC_STATE_INVALID);
    SEC_img(sec) = IMG_Invalid();
    SEC_prev(sec) = SEC_Invalid();
    SEC_next(sec) = SEC_Invalid();
    SEC_size_i(sec) = 0xffffffffu;
    SEC_data_i(sec) = nullptr;
    SEC_offset_i(sec) = ~UINT64(0);
    SEC_vaddr_i(sec) = ~ADDRINT(0);
    return sec;
}

void SEC_InitOriginalSec(SEC sec, const std::string& name, UINT32 index, ADDRINT address, UINT64 offset,
                         UINT64 size, const UINT8* data, UINT32 alignment, bool mapped, bool onDisk,
                         const Elf64_Shdr* header) {
    // The copy is made before the old name is deleted, so passing the section's own name as name
    // reads no freed string.
    std::string* copy = new std::string(name);
    delete SEC_name(sec);
    SEC_name(sec) = copy;
    SEC_index_i(sec) = index;
    SEC_vaddr_i(sec) = address;
    // The size is kept in 32 bits: a size of 0x100000010 is stored as 0x10.
    SEC_size_i(sec) = static_cast<UINT32>(size);
    SEC_offset_i(sec) = offset;
    SEC_data_i(sec) = data;
    SEC_shdr(sec) = header;
    SEC_alignment(sec) = alignment;
    SEC_rtn_head(sec) = RTN_Invalid();
    SEC_rtn_tail(sec) = RTN_Invalid();
    SEC_state_Set(sec, SEC_STATE_RAW_I);
    SEC_mapped_Set(sec, mapped);
    SEC_on_disk_Set(sec, onDisk);
}

void SEC_Free(SEC sec) {
    // A handle the pool never handed out is refused before the record is read.
    ASSERTQ(SecArrayBase.InUse(sec.index()) && SEC_allocated(sec), "SEC_allocated(sec)");
    delete SEC_name(sec);
    SEC_name(sec) = nullptr;
    SEC_allocated_Set(sec, false);
    SecArrayBase.Free(sec.index());
}

// Half-open [vaddr, vaddr + size); an unmapped section contains no address. With vaddr 0x1000 and
// size 0x20, 0x1020 is refused here but accepted by the end-inclusive form below.
bool SEC_ContainsIaddr(SEC sec, ADDRINT iaddr) {
    return SEC_mapped(sec) && SEC_vaddr_i(sec) <= iaddr && iaddr < SEC_vaddr_i(sec) + SEC_size_i(sec);
}

bool SEC_ContainsIaddrEndInclusive(SEC sec, ADDRINT iaddr) {
    return SEC_mapped(sec) && SEC_vaddr_i(sec) <= iaddr && iaddr <= SEC_vaddr_i(sec) + SEC_size_i(sec);
}

UINT32 SEC_NumRtn(SEC sec) {
    UINT32 n = 0;
    for (RTN rtn = SEC_rtn_head(sec); rtn.index() > 0; rtn = RTN_next(rtn)) ++n;
    return n;
}

// Valid only once the section is disassembled. Routines without a name pointer are skipped, and
// the first match in list order is returned.
RTN SEC_FindRtnByName(SEC sec, const std::string& name) {
    ASSERTX(SEC_state(sec) == SEC_STATE_DISASSEMBLED);
    for (RTN rtn = SEC_rtn_head(sec); rtn.index() > 0; rtn = RTN_next(rtn)) {
        const std::string* own = RTN_nameptr(rtn);
        if (own != nullptr && *own == name) return rtn;
    }
    return RTN_Invalid();
}

// Matches a routine's start address exactly; an address inside a routine but not at its start
// finds nothing.
RTN SEC_FindRtnByIaddr(SEC sec, ADDRINT iaddr) {
    ASSERTX(SEC_state(sec) == SEC_STATE_DISASSEMBLED);
    for (RTN rtn = SEC_rtn_head(sec); rtn.index() > 0; rtn = RTN_next(rtn))
        if (RTN_vaddr_i(rtn) == iaddr) return rtn;
    return RTN_Invalid();
}

namespace {
// The state that follows current in the section's sequence; SEC_STATE_INVALID when none does.
SEC_STATE NextState(SEC sec, SEC_STATE current) {
    static const SEC_STATE executable[] = {SEC_STATE_INVALID,    SEC_STATE_RAW_I,     SEC_STATE_CHUNKED_I,
                                           SEC_STATE_DISASSEMBLED, SEC_STATE_CHUNKED_O, SEC_STATE_RAW_O};
    static const SEC_STATE cooked[] = {SEC_STATE_INVALID, SEC_STATE_RAW_I, SEC_STATE_COOKED, SEC_STATE_RAW_O};
    static const SEC_STATE data[] = {SEC_STATE_INVALID, SEC_STATE_RAW_I, SEC_STATE_CHUNKED_I, SEC_STATE_CHUNKED_O,
                                     SEC_STATE_RAW_O};
    const SEC_STATE* seq;
    size_t n;
    // Executable sections take the longest sequence, cooked ones the short one, and all others the
    // data one. Example: an executable section in RAW_I moves to CHUNKED_I, while a data section
    // in CHUNKED_I moves to CHUNKED_O.
    if (SEC_type(sec) == SEC_TYPE_EXEC) {
        seq = executable;
        n = std::size(executable);
    } else if (SEC_cooked(sec)) {
        seq = cooked;
        n = std::size(cooked);
    } else {
        seq = data;
        n = std::size(data);
    }
    for (size_t i = 0; i + 1 < n; ++i)
        if (seq[i] == current) return seq[i + 1];
    // The last state of a sequence, or a state outside it: nothing may follow. No sequence has
    // SEC_STATE_INVALID as a successor, so it serves as "none".
    return SEC_STATE_INVALID;
}

// The section's bytes at offset for a value of width bytes. The offset is checked by the caller
// as the kit does (first byte inside the section); this also keeps the whole value inside the
// section and takes it through the section's checked view of the image's bytes, so a section
// without bytes, or whose bytes are gone, is refused and no read leaves the image's bytes.
const UINT8* ValueAt(SEC sec, UINT64 offset, UINT64 width) {
    // Example: offset 0xfc with width 8 in a 0x100-byte section passes the caller's first-byte
    // check but fails here.
    ASSERTQ(offset + width <= SEC_size_i(sec), "offset + " + decstr(static_cast<long long>(width)) +
                                                   " <= SEC_size_i(sec)");
    const UINT8* bytes = SEC_BytesView(sec).At(offset, width);
    ASSERT(bytes != nullptr, SEC_StringShort(sec) + " has no bytes in its image\n");
    return bytes;
}

template <class T>
T LoadLittleEndian(const UINT8* p) {
    T value;
    // memcpy imposes no alignment on p, so the unaligned readers can use it too.
    std::memcpy(&value, p, sizeof(T));  // x86-64 is little-endian
    return value;
}
}  // namespace

void SEC_StateSet(SEC sec, SEC_STATE state) {
    const SEC_STATE expected = NextState(sec, SEC_state(sec));
    // The new state is stored before the check, so the assertion reports a change that is not to
    // the single allowed successor. Any change from RAW_O is fatal, since nothing follows it.
    SEC_state_Set(sec, state);
    ASSERT(expected != SEC_STATE_INVALID && state == expected, "bad state change for " + SEC_StringShort(sec) + "\n");
}

UINT64 SEC_GetUnalignedIDataByOffsetUINT64(SEC sec, UINT64 offset) {
    // Only the first byte is checked here; ValueAt requires all 8 bytes to lie inside the section.
    ASSERTX(offset < SEC_size_i(sec));
    return LoadLittleEndian<UINT64>(ValueAt(sec, offset, 8));
}

UINT64 SEC_GetIDataByOffsetUINT64(SEC sec, UINT64 offset) {
    ASSERTX(offset < SEC_size_i(sec));
    ASSERTX((offset % 8) == 0);
    return LoadLittleEndian<UINT64>(ValueAt(sec, offset, 8));
}

UINT64 SEC_GetIDataUINT64(SEC sec, ADDRINT iaddr) {
    ASSERT(SEC_ContainsIaddr(sec, iaddr),
           SEC_StringShort(sec) + " does not contain address " + StringFromAddrint(iaddr) + "\n");
    // The address becomes an offset from the section's start, so the alignment assertion applies
    // to iaddr - vaddr, not to iaddr itself.
    return SEC_GetIDataByOffsetUINT64(sec, iaddr - SEC_vaddr_i(sec));
}

INT32 SEC_GetUnalignedIDataByOffsetINT32(SEC sec, UINT64 offset) {
    ASSERTX(offset < SEC_size_i(sec));
    return LoadLittleEndian<INT32>(ValueAt(sec, offset, 4));
}

UINT32 SEC_GetIDataByOffsetUINT32(SEC sec, UINT64 offset) {
    // Allowed only in RAW_I, and SEC_GetIDataINT32 inherits this rule through the call below.
    ASSERTX(SEC_state(sec) == SEC_STATE_RAW_I);
    ASSERTX(offset < SEC_size_i(sec));
    ASSERTX(offset % 4 == 0);
    return LoadLittleEndian<UINT32>(ValueAt(sec, offset, 4));
}

INT32 SEC_GetIDataINT32(SEC sec, ADDRINT iaddr) {
    ASSERTX(SEC_ContainsIaddr(sec,iaddr));
    // The 32 bits read as unsigned are reinterpreted as a signed value.
    return static_cast<INT32>(SEC_GetIDataByOffsetUINT32(sec, iaddr - SEC_vaddr_i(sec)));
}
