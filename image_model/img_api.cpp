#include "image_model/img.h"
