// The routine record: allocation with its defaults, name and address, release.
#include "image_model/lists.h"

ARRAYBASE RtnArrayBase("rtn pool", 65536);
ARRAYSTRIPE<RTN_STRUCT_BASE> RtnStripeBase(&RtnArrayBase, "rtn stripe base", "core");

const std::string StringNoname("*noname*");
const std::string StringNofile("*nofile*");
