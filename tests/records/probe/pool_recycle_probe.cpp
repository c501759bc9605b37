// Starts the kit with its command line, as a tool's main does, then frees a routine and a
// section record and allocates one of each again. Prints "rtn R sec S", each 1 when the freed
// handle came back and 0 when it did not, so that a test can see which pools recycle.
#include <cstdio>

#include "duz/knob.h"
#include "image_model/img_internal.h"

int main(int argc, char* argv[]) {
    if (DUZ_Init(argc, argv)) return 2;
    const RTN rtn = RTN_Alloc();
    RTN_Free(rtn);
    const RTN rtnAgain = RTN_Alloc();
    const SEC sec = SEC_Alloc();
    SEC_Free(sec);
    const SEC secAgain = SEC_Alloc();
    std::printf("rtn %d sec %d\n", rtnAgain == rtn ? 1 : 0, secAgain == sec ? 1 : 0);
    RTN_Free(rtnAgain);
    SEC_Free(secAgain);
    return 0;
}
