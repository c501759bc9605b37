// The image model: handles, records and the image API.
#pragma once

#include "duz/types.h"
