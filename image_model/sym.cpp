// The symbol record: allocation, initialisation, state, contained symbols, release.
#include "image_model/lists.h"

ARRAYBASE SymArrayBase("sym pool", 131072);
ARRAYSTRIPE<SYM_STRUCT_BASE> SymStripeBase(&SymArrayBase, "sym stripe base", "core");
