// The section record: allocation, initialisation, release, state and data readers.
#include "image_model/lists.h"

ARRAYBASE SecArrayBase("sec pool", 1024);
ARRAYSTRIPE<SEC_STRUCT_BASE> SecStripeBase(&SecArrayBase, "sec stripe base", "core");
