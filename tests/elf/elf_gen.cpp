// Writes the tests' malformed and edge-case ELF files into a directory: bad_<name> for the files
// the reader refuses, ok_<name> for those it accepts.
#include <cstdio>
#include <string>

#include "elf/elf_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (const RefusedCase& c : RefusedCases())
        if (!WriteFile(dir + "/bad_" + c.name, c.bytes)) return 1;
    for (const auto& [name, bytes] : AcceptedCases())
        if (!WriteFile(dir + "/ok_" + name, bytes)) return 1;
    return 0;
}
