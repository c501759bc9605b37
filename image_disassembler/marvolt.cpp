#include <iostream>

#include "duz/knob.h"

KNOB<std::string> KnobInputFile(KNOB_MODE_WRITEONCE, "duztool", "i", "<imagename>", "specify an image to read");

int Usage() {
    std::cerr << "This tool disassembles an image." << std::endl << std::endl;
    std::cerr << KNOB_BASE::StringKnobSummary() << std::endl;
    return -1;
}

int main(int argc, char* argv[]) {
    if (DUZ_Init(argc, argv)) return Usage();
    std::cout << "Could not open " << KnobInputFile.Value() << std::endl;
    return 1;
}
