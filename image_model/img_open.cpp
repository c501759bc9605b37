// Opening, loading and closing images. At most one image is open through IMG_Open at a time,
// and none is opened or closed once the application program has been started.
#include "image_model/img_open.h"


#include <vector>

#include "duz/client.h"
#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/debug_merge.h"
#include "image_model/elf_reader.h"
#include "image_model/img_internal.h"
#include "image_model/options.h"
#include "image_model/rtn_discovery.h"
#include "image_model/rtn_map.h"
#include "image_model/sym_tables.h"

namespace {
// Frees the symbols that the debug-information merge moved into sym (they left the image's
// lists), and theirs in turn.
void FreeContainedSymbols(SYM sym) {
    // Uses an explicit stack instead of recursion. A contained symbol that holds symbols of its
    // own is pushed and freed only after its members. Sym itself is left for the caller to free.
    std::vector<SYM> holders = {sym};
    while (!holders.empty()) {
        SYM holder = holders.back();
        holders.pop_back();
        SYM contained = SYM_contained_head(holder);
        // The holder's head is cleared before its members are walked, and each member's links are
        // cleared before it is freed or pushed.
        SYM_contained_head(holder) = SYM_Invalid();
        while (SYM_valid(contained)) {
            const SYM next = SYM_next(contained);
            SYM_next(contained) = SYM_prev(contained) = SYM_Invalid();
            if (SYM_valid(SYM_contained_head(contained))) {
                holders.push_back(contained);  // freed once its own contained symbols are
            } else {
                SYM_Free(contained);
            }
            contained = next;
        }
        if (holder != sym) SYM_Free(holder);
    }
}

bool ProgramStarted() { return DUZ_CLIENT_STATE::Instance().ProgramStarted(); }
// The plug-in deliverable: the engine has filled the client interface.
bool InPlugin() { return ClientInt()->engine != nullptr; }

// What the kit's debug-information reader asks of an image.
IMG LocatedImage() { return DUZ_SymbolsInit() ? GetOpenImg() : IMG_Invalid(); }

// Gives false for the invalid handle and for relocatable images. The region list is rebuilt from
// scratch on each call.
bool DescribeImage(IMG img, DEBUG_INFO_IMAGE* image) {
    if (!IMG_Valid(img) || IMG_Type(img) == IMG_TYPE_RELOCATABLE) return false;
    image->path = IMG_Name(img);
    image->loadOffset = IMG_LoadOffset(img);
    image->regions.clear();
    const UINT32 regions = IMG_NumRegions(img);
    for (UINT32 n = 0; n < regions; ++n)
        image->regions.emplace_back(IMG_RegionLowAddress(img, n), IMG_RegionHighAddress(img, n));
    return true;
}
}  // namespace

// Loads with load offset 0, no flags and no memory block. If the load fails, OpenImg stays
// invalid, so another IMG_Open is allowed.
IMG IMG_Open(const std::string& path) {
    ASSERT(!ProgramStarted(), "Cannot open an IMG after the program execution started\n");
    ASSERT(OpenImg.index() <= 0, "Must use IMG_Close on previous img before opening a new img\n");
    IMG_OpenOsSpecfic();
    OpenImg = ImgLoad(path, nullptr, 0, 0, nullptr, nullptr);
    return OpenImg;
}

// The bytes are released first. IMG_UnmapImage drops each section's pointers into them before the
// records themselves are destroyed. The open routine must be closed beforehand.
void IMG_Close(IMG img) {
    ASSERT(!ProgramStarted(), "Cannot close an IMG after the program has started to execute\n");
    ASSERT(OpenImg.index() > 0 && img == OpenImg, "Calling IMG_Close on img that is not open\n");
    ASSERT(OpenRtn.index() <= 0, "No RTN can be open when closing an img\n");
    IMG_UnmapImage(img);
    IMG_Destroy(img);
    OpenImg = IMG_Invalid();
}

IMG ImgLoad(const std::string& fileName, const char* altName, ADDRINT loadOffset, UINT32 flags, bool* outFlag,
            void* memory) {
    // The debug-information source is registered on every load, before any record exists.
    DUZ_SetDebugInfoImageSource({LocatedImage, DescribeImage});
    IMG img = IMG_Alloc();
    // altName only replaces the path handed to the reader; the bytes are still read from fileName.
    const std::string path = altName ? std::string(altName) : fileName;

    IMG_main_executable_Set(img, flags & IMG_LOAD_MAIN_EXECUTABLE);
    IMG_runtime_loaded_Set(img, flags & IMG_LOAD_RUNTIME);
    IMG_decode_from_file_Set(img, flags & IMG_LOAD_DECODE_FROM_FILE);
    IMG_interpreter_Set(img, flags & IMG_LOAD_INTERPRETER);
    IMG_load_offset(img) = loadOffset;
    DUZ_TRACE("IMAGE", "ImgLoad " + fileName + " load offset " + hexstr(loadOffset) +
                           ((flags & IMG_LOAD_MARKED) ? " marked" : "") + ((flags & IMG_LOAD_RUNTIME) ? " runtime" : "") +
                           "\n");

    // The flags and load offset are already in the record. On a failed read, the record is freed
    // and the invalid handle returned.
    if (!LEVEL_IMGIO::IMG_ReadImage(img, fileName, path, outFlag, memory)) {
        IMG_Free(img);
        return IMG_Invalid();
    }
    // Images loaded at run time would be registered with the engine here; IMG_Open loads none.

    std::map<SYM, ADDRINT> ifuncMap;
    CookRegsym(img, &ifuncMap);

    // In the plug-in the merge and routine discovery run under the client lock.
    const bool plugin = InPlugin();
    // The lock is taken only when the caller does not already hold it. If the caller held it and
    // the merge or discovery let it go, it is taken again, so the caller leaves holding it as it
    // came.
    const bool ownedOnEntry = plugin && DUZ_CallerOwnsClientMutex();
    const bool tookLock = plugin && !ownedOnEntry;
    if (tookLock) DUZ_LockClient();

    std::map<UINT64, SymbolDebugInfo> subprograms;
    // The merge runs only when debug information is not ignored, symbols are on and the image has
    // regular symbols. A failed read clears whatever was gathered.
    if (!KnobIgnoreDebugInfo.Value() && DUZ_SymbolsInit() && SYM_Valid(IMG_RegsymHead(img))) {
        if (IMG_GetSubprogramsInfo(img, subprograms))
            FixSymbolsFromDebugInfo(img, subprograms);
        else
            subprograms.clear();
    }
    MakeRtns(img);

    if (tookLock) DUZ_UnlockClient();
    if (ownedOnEntry && !DUZ_CallerOwnsClientMutex()) DUZ_LockClient();

    updateHasLinesData(img);
    return img;
}

void IMG_UnmapImage(IMG img) {
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec)) {
        SEC_data_i(sec) = nullptr;
        SEC_shdr(sec) = nullptr;
    }
    IMG_ReleaseBytes(img);
}

// Routines go before their section, and all sections go before the symbols, because routines may
// share a symbol's name string.
void IMG_Destroy(IMG img) {
    while (SEC_valid(IMG_sec_head(img))) {
        SEC sec = IMG_sec_head(img);
        while (RTN_valid(SEC_rtn_head(sec))) RTN_Destroy(SEC_rtn_head(sec));
        SEC_Unlink(sec);
        SEC_Free(sec);
    }
    // The merge's contained symbols go with the symbol that holds them.
    while (SYM_valid(IMG_regsym_head(img))) {
        SYM sym = IMG_regsym_head(img);
        REGSYM_Unlink(sym);
        FreeContainedSymbols(sym);
        SYM_Free(sym);
    }
    while (SYM_valid(IMG_dynsym_head(img))) {
        SYM sym = IMG_dynsym_head(img);
        DYNSYM_Unlink(sym);
        FreeContainedSymbols(sym);
        SYM_Free(sym);
    }
    IMG_FreeDebugInfo(img);
    IMG_Free(img);
}

// The routine must hold no blocks. Its map entry is erased only when the entry found starts at or
// below the routine's address.
void RTN_Destroy(RTN rtn) {
    ASSERT(!BBL_Valid(RTN_bbl_head(rtn)), "Trying to destroy a non empty RTN");
    RTN_RemoveAllExt(rtn);
    const ADDRINT address = RTN_Address(rtn);
    RTN_MAP::iterator it = RtnMapFind(address);
    if (it != rtn_map.end() && it->first._start <= address) rtn_map.erase(it);
    RTN_Unlink(rtn);
    RTN_Free(rtn);
}

IMG GetOpenImg() { return OpenImg; }

void ResetOpenImg() {
    if (OpenImg.index() != 0) IMG_Close(OpenImg);
    OpenImg = IMG_Invalid();
}

// True exactly when the image has a section named .debug_line.
void updateHasLinesData(IMG img) { IMG_has_lines_data(img) = SEC_Valid(IMG_FindSecByName(img, ".debug_line")); }

bool IMG_GetSubprogramsInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& map) { return GetSubprogramsInfo(img, map); }

void IMG_FreeDebugInfo(IMG img) { FreeDebugInfo(img); }

void IMG_OpenOsSpecfic() {}

void NotifyDataRanges(IMG, std::map<ADDRINT, UINT64>*) {}
