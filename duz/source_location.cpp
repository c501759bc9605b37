// The debug-information reader's entry points for images of the image model, which describes
// its images through the installed DEBUG_INFO_IMAGE_SOURCE: the image's file is opened once, on
// first need, and kept until FreeDebugInfo.
#include <map>
#include <memory>
#include <mutex>

#include "duz/debug_info.h"

namespace {
std::mutex cacheMutex;
// Open debug information by image handle. The path is checked on each use, so that a handle
// reused for another file without FreeDebugInfo never reads the old file.
std::map<INT32, std::unique_ptr<DEBUG_INFO_FILE>> cache;
DEBUG_INFO_IMAGE_SOURCE imageSource = {nullptr, nullptr};

DEBUG_INFO_FILE& DebugInfoOf(IMG img, const std::string& path) {
    auto& slot = cache[img.index()];
    if (!slot || slot->Path() != path) slot = std::make_unique<DEBUG_INFO_FILE>(path);
    return *slot;
}
}  // namespace

void DUZ_SetDebugInfoImageSource(const DEBUG_INFO_IMAGE_SOURCE& source) { imageSource = source; }

bool GetSubprogramsInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& map) {
    map.clear();
    DEBUG_INFO_IMAGE image;
    if (!imageSource.describe || !imageSource.describe(img, &image)) return false;
    std::lock_guard<std::mutex> hold(cacheMutex);
    return DebugInfoOf(img, image.path).Subprograms(map);
}

void FreeDebugInfo(IMG img) {
    std::lock_guard<std::mutex> hold(cacheMutex);
    cache.erase(img.index());
}

void DUZ_GetSourceLocation(ADDRINT address, INT32* column, INT32* line, std::string* file) {
    if (!file || !imageSource.locatedImage) return;
    IMG img = imageSource.locatedImage();
    DEBUG_INFO_IMAGE image;
    if (!imageSource.describe(img, &image)) return;
    bool inside = false;
    for (const auto& [low, high] : image.regions) inside = inside || (low <= address && address <= high);
    if (!inside) return;
    INT32 lineNumber = 0;
    std::string name;
    std::lock_guard<std::mutex> hold(cacheMutex);
    if (!DebugInfoOf(img, image.path).SourceLocation(address - image.loadOffset, column, &lineNumber, &name)) return;
    if (line) *line = lineNumber;
    *file = std::move(name);
}
