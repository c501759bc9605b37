// Temporary no-op stand-ins for load stages and routine services that are not built yet. Each
// goes away as soon as the real definition lands.
#include <map>
#include <string>

#include "duz/debug_info.h"
#include "image_model/img.h"
#include "image_model/img_open.h"

// Debug-information merge and routine discovery.
void FixSymbolsFromDebugInfo(IMG, std::map<UINT64, SymbolDebugInfo>&) {}
void MakeRtns(IMG) {}
// Routine open, close and instruction access.
void RTN_Open(RTN) {}
void RTN_Close(RTN) {}
INS RTN_InsHead(RTN) { return INS(); }
INS INS_Invalid() { return INS(); }
bool INS_Valid(INS ins) { return ins.index() > 0; }
INS INS_Next(INS) { return INS(); }
ADDRINT INS_Address(INS) { return 0; }
UINT64 INS_Size(INS) { return 0; }
