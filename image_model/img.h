// The image model: handles, records and the image API.
#pragma once

#include "duz/types.h"

// Symbol reading: DUZ_InitSymbols switches it on (the tools call it before DUZ_Init);
// DUZ_SymbolsInit tells whether it is on.
void DUZ_InitSymbols();
bool DUZ_SymbolsInit();
