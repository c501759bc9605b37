// Options of the image model and its process-wide open image and routine.
#include "image_model/options.h"

KNOB_COMMENT KnobSymFamily("duztool:sym", "Symbols controls");

// Each write-once switch of the duztool:sym family defaults to "0", which is off.
KNOB<bool> KnobUnrestrictedRtnSize(KNOB_MODE_WRITEONCE, "duztool:sym", "unrestricted_rtn_size", "0",
                                   "Use the unrestricted RTN size. When set the RTN size defined by the distance "
                                   "between RTN start to the beginning of next RTN.",
                                   "");
KNOB<bool> KnobShortName(KNOB_MODE_WRITEONCE, "duztool:sym", "short_name", "0",
                         "Use the shortest name for the RTN. Names with version substrings are preferred over the "
                         "same name without the substring.",
                         "");
KNOB<bool> KnobIgnoreDebugInfo(KNOB_MODE_WRITEONCE, "duztool:sym", "ignore_debug_info", "0",
                               "Ignore debug info for the image. Symbols are taken from the symbol tables.", "");
// Compared as a string with "always" and "auto" in ReturnRuleMode. Any other value, "never"
// included, turns the return rule off.
KNOB<std::string> KnobReduceRtnSizeMode(KNOB_MODE_WRITEONCE, "duztool:sym", "reduce_rtn_size_mode", "auto",
                                        "Mode for RTN size reduction: delete trailing instructions after RET if "
                                        "there is no jump to the rtn part after the RET. Possible modes are: "
                                        "auto/never/always",
                                        "");

// Handle 0 means nothing is open, since the valid tests require an index above 0.
IMG OpenImg = IMG(0);
RTN OpenRtn = RTN(0);
