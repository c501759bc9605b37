// The debug-information reader's entry points for images of the image model: the image's file
// is opened once, on first need, and kept until FreeDebugInfo.
#include <map>
#include <memory>
#include <mutex>

#include "duz/debug_info.h"
#include "image_model/img.h"

namespace {
std::mutex cacheMutex;
// Open debug information by image handle. The path is checked on each use, so that a handle
// reused for another file without FreeDebugInfo never reads the old file.
std::map<INT32, std::unique_ptr<DEBUG_INFO_FILE>> cache;

DEBUG_INFO_FILE& DebugInfoOf(IMG img) {
    const std::string& path = IMG_Name(img);
    auto& slot = cache[img.index()];
    if (!slot || slot->Path() != path) slot = std::make_unique<DEBUG_INFO_FILE>(path);
    return *slot;
}
}  // namespace

bool GetSubprogramsInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& map) {
    map.clear();
    if (!IMG_Valid(img) || IMG_Type(img) == IMG_TYPE_RELOCATABLE) return false;
    std::lock_guard<std::mutex> hold(cacheMutex);
    return DebugInfoOf(img).Subprograms(map);
}

void FreeDebugInfo(IMG img) {
    std::lock_guard<std::mutex> hold(cacheMutex);
    cache.erase(img.index());
}

void DUZ_GetSourceLocation(ADDRINT address, INT32* column, INT32* line, std::string* file) {
    if (!file || !DUZ_SymbolsInit()) return;
    IMG img = GetOpenImg();
    if (!IMG_Valid(img) || IMG_Type(img) == IMG_TYPE_RELOCATABLE) return;
    bool inside = false;
    const UINT32 regions = IMG_NumRegions(img);
    for (UINT32 n = 0; n < regions && !inside; ++n)
        inside = IMG_RegionLowAddress(img, n) <= address && address <= IMG_RegionHighAddress(img, n);
    if (!inside) return;
    INT32 lineNumber = 0;
    std::string name;
    std::lock_guard<std::mutex> hold(cacheMutex);
    if (!DebugInfoOf(img).SourceLocation(address - IMG_LoadOffset(img), column, &lineNumber, &name)) return;
    if (line) *line = lineNumber;
    *file = std::move(name);
}
