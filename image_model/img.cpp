// The image record: allocation, release and the image-level look-ups.
#include <cstdlib>
#include <cstring>

#include "image_model/lists.h"

// Image records live in this pool. An IMG handle's index names one of its slots, which IMG_Alloc
// takes with New and IMG_Free hands back with Free.
ARRAYBASE ImgArrayBase("img pool", 1024);
ARRAYSTRIPE<IMG_STRUCT_BASE> ImgStripeBase(&ImgArrayBase, "img stripe base", "core");

bool IMG_InUse(IMG img) {
    // The pool is asked first: the record of a handle it never handed out is not read.
    return ImgArrayBase.InUse(img.index()) && IMG_allocated(img);
}

IMG IMG_Alloc() {
    IMG img(ImgArrayBase.New());
    // The whole slot is cleared first, so every field not set below (the flags, the name, the
    // loader information) starts as 0 or null. IMG_InitOriginalImg relies on this when it deletes
    // the old name of a fresh record.
    ImgArrayBase.Memset(img.index(), 0);
    IMG_allocated_Set(img, true);
    IMG_prev(img) = IMG_Invalid();
    IMG_next(img) = IMG_Invalid();
    IMG_sec_head(img) = SEC_Invalid();
    IMG_sec_tail(img) = SEC_Invalid();
    IMG_regsym_head(img) = SYM_Invalid();
    IMG_regsym_tail(img) = SYM_Invalid();
    IMG_dynsym_head(img) = SYM_Invalid();
    IMG_dynsym_tail(img) = SYM_Invalid();
    // Init, gp and the physical-to-virtual delta start as all ones rather than the 0 the memset
    // left.
    IMG_init(img) = ~ADDRINT(0);
    IMG_gp(img) = ~ADDRINT(0);
    phys_virt_delta(img) = ~UINT64(0);
    IMG_text_segment(img) = IMG_SEGMENT_INVALID;
    IMG_low_address(img) = 0;
    IMG_high_address(img) = 0;
    IMG_num_data_segments(img) = 0;
    IMG_data_segments(img) = nullptr;
    IMG_regions(img) = nullptr;
    IMG_num_regions(img) = 0;
    IMG_converted_shdrs(img) = nullptr;
    return img;
}

// The new name is copied before the old one is deleted, so name may refer to the very string being
// replaced.
void IMG_InitOriginalImg(IMG img, const std::string& name, void* bytes, UINT64 size) {
    std::string* copy = new std::string(name);
    delete IMG_name(img);
    IMG_name(img) = copy;
    IMG_start_address(img) = bytes;
    IMG_size_mapped(img) = static_cast<UINT32>(size);
}

// The data member and the block itself both go back through free, so both must come from the
// malloc family.
void FreeImageLoaderInfo(void* block) {
    if (block == nullptr) return;
    std::free(static_cast<IMG_LOADER_INFO*>(block)->data);
    std::free(block);
}

// Each buffer is released the way it was made: the name with delete, the converted headers with
// free, and the segments and regions with delete[]. Each pointer is then nulled. Sections and
// symbols are not touched here; IMG_Destroy unlinks and frees them before calling this.
void IMG_Free(IMG img) {
    ASSERTQ(IMG_InUse(img), "IMG_allocated(img)");
    delete IMG_name(img);
    IMG_name(img) = nullptr;
    std::free(IMG_converted_shdrs(img));
    IMG_converted_shdrs(img) = nullptr;
    delete[] IMG_data_segments(img);
    IMG_data_segments(img) = nullptr;
    IMG_num_data_segments(img) = 0;
    delete[] IMG_regions(img);
    IMG_regions(img) = nullptr;
    IMG_num_regions(img) = 0;
    FreeImageLoaderInfo(IMG_loader_info(img));
    IMG_loader_info(img) = nullptr;
    // The allocated flag is cleared before the slot goes back to the pool.
    IMG_allocated_Set(img, false);
    ImgArrayBase.Free(img.index());
}

// The caller's array is copied, and the old array is deleted only after the copy, so segments may
// point into the current array. A count of zero or less stores null and 0; for example, n = -3
// leaves IMG_num_data_segments at 0.
void IMG_SetDataSegments(IMG img, const IMG_SEGMENT* segments, INT32 n) {
    IMG_SEGMENT* copy = nullptr;
    if (n > 0) {
        copy = new IMG_SEGMENT[static_cast<size_t>(n)];
        std::memcpy(copy, segments, sizeof(IMG_SEGMENT) * static_cast<size_t>(n));
    }
    delete[] IMG_data_segments(img);
    IMG_data_segments(img) = copy;
    IMG_num_data_segments(img) = n > 0 ? n : 0;
}

// Same replace-by-copy as the data segments. With an unsigned count, only 0 yields a null array.
void IMG_SetRegions(IMG img, const IMG_REGION* regions, UINT32 n) {
    IMG_REGION* copy = nullptr;
    if (n > 0) {
        copy = new IMG_REGION[n];
        std::memcpy(copy, regions, sizeof(IMG_REGION) * n);
    }
    delete[] IMG_regions(img);
    IMG_regions(img) = copy;
    IMG_num_regions(img) = n;
}

namespace {
// A section or symbol with no name string matches nothing.
bool NameIs(const std::string* owned, const std::string& name) { return owned != nullptr && *owned == name; }

// Walks the image's section list from its head and returns the first section, in list order, for
// which pred holds. If none does, it returns the invalid handle.
template <class PRED>
SEC FindSec(IMG img, PRED pred) {
    for (SEC sec = IMG_sec_head(img); sec.index() > 0; sec = SEC_next(sec))
        if (pred(sec)) return sec;
    return SEC_Invalid();
}

// Counts by walking the whole list, so each call costs one step per member.
template <class H, class NEXT>
UINT32 CountList(H head, NEXT next) {
    UINT32 n = 0;
    for (H h = head; h.index() > 0; h = next(h)) ++n;
    return n;
}
}  // namespace

SEC IMG_FindSecByName(IMG img, const std::string& name) {
    return FindSec(img, [&](SEC sec) { return NameIs(SEC_name(sec), name); });
}

SEC IMG_FindSecByNameWithType(IMG img, const std::string& name, SEC_TYPE type) {
    return FindSec(img, [&](SEC sec) { return NameIs(SEC_name(sec), name) && SEC_type(sec) == type; });
}

SEC IMG_FindSecByIaddr(IMG img, ADDRINT iaddr) {
    return FindSec(img, [&](SEC sec) { return SEC_ContainsIaddr(sec, iaddr); });
}

SEC IMG_FindSecByIaddrEndInclusive(IMG img, ADDRINT iaddr) {
    return FindSec(img, [&](SEC sec) { return SEC_ContainsIaddrEndInclusive(sec, iaddr); });
}

UINT32 IMG_NumSec(IMG img) { return CountList(IMG_sec_head(img), [](SEC s) { return SEC_next(s); }); }
UINT32 IMG_NumRegsym(IMG img) { return CountList(IMG_regsym_head(img), [](SYM s) { return SYM_next(s); }); }
UINT32 IMG_NumDynsym(IMG img) { return CountList(IMG_dynsym_head(img), [](SYM s) { return SYM_next(s); }); }

// The length is compared before the bytes, so no std::string is built for name. Name must be
// NUL-terminated because its length comes from strlen.
SYM IMG_FindRegsymByName(IMG img, const char* name) {
    const size_t length = std::strlen(name);
    for (SYM sym = IMG_regsym_head(img); sym.index() > 0; sym = SYM_next(sym)) {
        const std::string* own = SYM_nameptr(sym);
        if (own != nullptr && own->size() == length && std::memcmp(own->data(), name, length) == 0) return sym;
    }
    return SYM_Invalid();
}

// With exactly one region, only the image's overall low and high bounds are checked. Otherwise
// each region is scanned with both ends inclusive. For example, a region 0x1000 to 0x1fff contains
// 0x1fff. Zero regions, or a null array, give false.
bool IMG_IsAddressInImage(IMG img, ADDRINT address) {
    const UINT32 n = IMG_num_regions(img);
    if (n == 1) return IMG_low_address(img) <= address && address <= IMG_high_address(img);
    const IMG_REGION* regions = IMG_regions(img);
    if (regions == nullptr) return false;
    for (UINT32 i = 0; i < n; ++i)
        if (regions[i].low <= address && address <= regions[i].high) return true;
    return false;
}

// The original index is treated as an offset from the first section's handle. For example, a first
// section in slot 40 with index 3 gives slot 43, whose SEC_index_i must be 3. Indices above 999
// fail the first assertion.
SEC IMG_FindSecByOriginalIndex(IMG img, UINT32 index) {
    ASSERT(index <= 999, "probably bogus sec index " + hexstr(index) + "\n");
    SEC fsec = IMG_first_sec(img);
    ASSERTX(SEC_valid(fsec));
    // Sections of one image are allocated one after another; a handle past the pool is no match.
    const INT64 candidate = static_cast<INT64>(fsec.index()) + index;
    SEC sec(static_cast<INT32>(candidate));
    // The pool bound is tested before SEC_index_i is read; the && in the assertion skips the read
    // when the candidate is past the pool.
    const bool inPool = candidate < static_cast<INT64>(SecArrayBase.Capacity());
    ASSERT(inPool && SEC_index_i(sec) == index,
           "sec index mismatch for sec[" + decstr(candidate) + "] " + decstr(index) + "\n");
    return sec;
}

namespace {
// Indices above 0x1000000 draw a warning and the invalid handle instead of an assertion. Otherwise
// the handle is the first symbol's index plus index. A candidate past the pool becomes handle 0
// before any field is read. A failed match reports both indices for dynamic tables but only the
// check text for regular ones.
SYM FindSymByOriginalIndex(SYM fsym, UINT32 index, bool dynamic) {
    if (index > 0x1000000) {
        if (MessageTypeWarning.on()) MessageTypeWarning.Message("symbol index out of range " + hexstr(index) + "\n");
        return SYM_Invalid();
    }
    ASSERTX(SYM_valid(fsym));
    const INT64 candidate = static_cast<INT64>(fsym.index()) + index;
    const bool inPool = candidate < static_cast<INT64>(SymArrayBase.Capacity());
    SYM sym(inPool ? static_cast<INT32>(candidate) : 0);
    if (dynamic) {
        ASSERT(inPool && SYM_index_i(sym) == index,
               "dynsym index missmatch " + hexstr(index) + " vs " + hexstr(inPool ? SYM_index_i(sym) : 0) + "\n");
    } else {
        ASSERTQ(inPool && SYM_index_i(sym) == index, "SYM_index_i(sym) == index");
    }
    return sym;
}
}  // namespace

SYM IMG_FindRegsymByOriginalIndex(IMG img, UINT32 index) {
    return FindSymByOriginalIndex(IMG_first_regsym(img), index, false);
}

SYM IMG_FindDynsymByOriginalIndex(IMG img, UINT32 index) {
    return FindSymByOriginalIndex(IMG_first_dynsym(img), index, true);
}
