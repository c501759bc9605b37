// Opening, loading and closing images: the entry and the exit of the image model.
//
// IMG_Open, IMG_Close and GetOpenImg are declared in image_model/img.h; ImgLoad, IMG_Destroy,
// RTN_Destroy, IMG_UnmapImage, ResetOpenImg, updateHasLinesData, IMG_FreeDebugInfo and
// IMG_OpenOsSpecfic in image_model/img_internal.h; this header adds the load flags and the hooks
// used inside the model.
#pragma once

#include <map>

#include "duz/debug_info.h"
#include "duz/types.h"
#include "image_model/img_internal.h"

// Bits of ImgLoad's flags argument, copied into the new image record before the file is read.
enum IMG_LOAD_FLAGS : UINT32 {
    IMG_LOAD_MAIN_EXECUTABLE = 1 << 0,
    IMG_LOAD_MARKED = 1 << 1,  // only marks the trace line
    IMG_LOAD_RUNTIME = 1 << 2,
    IMG_LOAD_DECODE_FROM_FILE = 1 << 3,
    IMG_LOAD_INTERPRETER = 1 << 4,
};

// Fills map with the subprograms of the image's debug information (the kit's reader).
bool IMG_GetSubprogramsInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& map);
// Hook of the image-kind variant for routine discovery's code ranges; nothing for ELF.
void NotifyDataRanges(IMG img, std::map<ADDRINT, UINT64>* ranges);
