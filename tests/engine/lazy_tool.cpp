// A duz tool that decodes and reads debug information inside the application, before the
// program starts: the libraries behind the kit's decoder and debug-information reader are
// loaded on that first use (the tools are linked with lazy stubs of them). It lists each routine
// of the file named by SAMPLE with its instruction count and source line on standard output,
// and returns 0 (so the application does not run).
#include <iostream>
#include <string>

#include "duz/debug_info.h"
#include "duz/knob.h"
#include "image_model/img.h"

int main(int argc, char* argv[]) {
    DUZ_InitSymbols();
    if (DUZ_Init(argc, argv)) return -1;
    IMG img = IMG_Open(SAMPLE);
    if (!IMG_Valid(img)) return 3;
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec))
        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            INT32 line = 0;
            std::string file;
            DUZ_GetSourceLocation(RTN_Address(rtn), nullptr, &line, &file);
            RTN_Open(rtn);
            int count = 0;
            for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins)) ++count;
            RTN_Close(rtn);
            std::cout << RTN_Name(rtn) << " " << count << " " << line << "\n";
        }
    IMG_Close(img);
    return 0;
}
