// Options of the image model (family "duztool:sym") and its process-wide open image and routine.
#pragma once

#include <string>

#include "duz/knob.h"
#include "duz/types.h"

extern KNOB_COMMENT KnobSymFamily;
extern KNOB<bool> KnobUnrestrictedRtnSize;
extern KNOB<bool> KnobShortName;
extern KNOB<bool> KnobIgnoreDebugInfo;
extern KNOB<std::string> KnobReduceRtnSizeMode;

// The image opened through IMG_Open (0: none) and the routine opened through RTN_Open (0: none).
extern IMG OpenImg;
extern RTN OpenRtn;
