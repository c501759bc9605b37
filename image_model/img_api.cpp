/*
 * Holds the switch for symbol reading, which stays off until DUZ_InitSymbols is called.
 */
#include "image_model/img.h"

namespace {
bool symbolsEnabled = false;
}

void DUZ_InitSymbols() { symbolsEnabled = true; }
bool DUZ_SymbolsInit() { return symbolsEnabled; }
