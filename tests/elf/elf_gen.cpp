// Writes the tests' malformed and edge-case ELF files into a directory: bad_<name> for the files
// the reader refuses, ok_<name> for those it accepts. With a layout's name and a count, writes
// that crafted layout (elf/elf_layouts.h) into one file instead, for the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elf/elf_builder.h"
#include "elf/elf_layouts.h"

int main(int argc, char** argv) {
    if (argc == 4) {
        const std::vector<uint8_t> bytes = SectionLayout(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
        if (bytes.empty()) {
            std::fprintf(stderr, "%s: no layout %s of %s (layouts: %s)\n", argv[0], argv[1], argv[2],
                         SectionLayoutNames().c_str());
            return 2;
        }
        return WriteFile(argv[3], bytes) ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n       %s LAYOUT COUNT FILE (layouts: %s)\n", argv[0], argv[0],
                     SectionLayoutNames().c_str());
        return 2;
    }
    const std::string dir = argv[1];
    for (const RefusedCase& c : RefusedCases())
        if (!WriteFile(dir + "/bad_" + c.name, c.bytes)) return 1;
    for (const auto& [name, bytes] : AcceptedCases())
        if (!WriteFile(dir + "/ok_" + name, bytes)) return 1;
    return 0;
}
