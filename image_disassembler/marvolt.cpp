// Marvolt: lists every section, routine, source line and instruction of an ELF file.
//
//   marvolt -i FILE
//
// While it lists a routine it checks that the routine's instruction list never comes back,
// after a jump in the list, into a run of instructions already listed for that routine.
// Exit status: 0 after the listing; 1 when the file cannot be opened or an instruction repeats;
// 255 after a command-line error or "-h"; the kit's fatal status on a fatal assertion.
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/ins.h"
#include "duz/knob.h"
#include "image_model/img.h"

KNOB<std::string> KnobInputFile(KNOB_MODE_WRITEONCE, "duztool", "i", "<imagename>", "specify an image to read");

// One run of contiguous instructions of the routine being listed: start <= address < end.
struct RTN_INTERNAL_RANGE {
    UINT64 start;
    UINT64 end;
};

std::vector<RTN_INTERNAL_RANGE> rtnInternalRangeList;

int Usage() {
    std::cerr << "This tool disassembles an image." << std::endl << std::endl;
    std::cerr << KNOB_BASE::StringKnobSummary() << std::endl;
    return -1;
}

int main(int argc, char* argv[]) {
    DUZ_InitSymbols();
    if (DUZ_Init(argc, argv)) return Usage();

    IMG img = IMG_Open(std::string(KnobInputFile.Value()));
    if (!IMG_Valid(img)) {
        std::cout << "Could not open " << KnobInputFile.Value() << std::endl;
        std::exit(1);
    }

    std::cout << std::hex;
    rtnInternalRangeList.clear();

    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        std::cout << "Section: " << std::setw(8) << SEC_Address(sec) << " " << SEC_Name(sec) << std::endl;

        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            std::cout << "  Rtn: " << std::setw(8) << RTN_Address(rtn) << " " << RTN_Name(rtn) << std::endl;

            std::string file;
            INT32 line = 0;
            DUZ_GetSourceLocation(RTN_Address(rtn), nullptr, &line, &file);
            if (!file.empty())
                std::cout << "File " << file << " Line " << static_cast<UINT32>(line) << std::endl;

            RTN_Open(rtn);
            INS head = RTN_InsHead(rtn);
            if (!INS_Valid(head)) {
                RTN_Close(rtn);
                continue;
            }

            UINT64 runStart = INS_Address(head);
            UINT64 runEnd = INS_Address(head) + INS_Size(head);
            INS prev = INS_Invalid();
            for (INS ins = head; INS_Valid(ins); ins = INS_Next(ins)) {
                const UINT64 address = INS_Address(ins);
                std::cout << "    " << std::setw(8) << address << " " << INS_Disassemble(ins) << std::endl;

                if (INS_Valid(prev) && INS_Address(prev) + INS_Size(prev) != address) {
                    rtnInternalRangeList.push_back({runStart, runEnd});
                    std::cout << "  rtnInternalRangeList.push_back " << std::setw(8) << runStart << " " << std::setw(8)
                              << runEnd << std::endl;
                    for (const RTN_INTERNAL_RANGE& range : rtnInternalRangeList) {
                        if (range.start <= address && address < range.end) {
                            std::cout << "***Error - above instruction already appeared in this RTN\n";
                            std::cout << "  in rtnInternalRangeList " << std::setw(8) << range.start << " "
                                      << std::setw(8) << range.end << std::endl;
                            std::exit(1);
                        }
                    }
                    runStart = address;
                }
                if (INS_Valid(prev)) runEnd = address + INS_Size(ins);
                prev = ins;
            }
            RTN_Close(rtn);
            rtnInternalRangeList.clear();
        }
    }

    IMG_Close(img);
    return 0;
}
