// The image record: allocation, release and the image-level look-ups.
#include "image_model/lists.h"

ARRAYBASE ImgArrayBase("img pool", 1024);
ARRAYSTRIPE<IMG_STRUCT_BASE> ImgStripeBase(&ImgArrayBase, "img stripe base", "core");
