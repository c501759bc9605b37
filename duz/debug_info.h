// The kit's debug-information reader (elfutils libdw): the subprograms of an image and the
// source location of an address.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "duz/types.h"

typedef struct Elf Elf;  // libelf's

struct SymbolDebugInfo {
    std::string name;  // linkage name where there is one, else the plain name
    UINT64 address;    // low address (the start of the range that holds the entry)
    UINT64 size;       // high address minus low address
};

// What the reader is told of an image. The image model installs the source of these
// descriptions when it reads its first image; the kit knows nothing of the model's records.
struct DEBUG_INFO_IMAGE {
    std::string path;                                  // the image's file
    ADDRINT loadOffset = 0;                            // added to the file's addresses
    std::vector<std::pair<ADDRINT, ADDRINT>> regions;  // address regions, both bounds included
};
struct DEBUG_INFO_IMAGE_SOURCE {
    // The image whose addresses DUZ_GetSourceLocation looks up: the image opened through
    // IMG_Open while symbols are read; otherwise the invalid handle.
    IMG (*locatedImage)();
    // Fills image and gives true for an image whose debug information is read; false for the
    // invalid handle and for a relocatable object.
    bool (*describe)(IMG img, DEBUG_INFO_IMAGE* image);
};
// Installs the source. Until one is installed no image has debug information.
void DUZ_SetDebugInfoImageSource(const DEBUG_INFO_IMAGE_SOURCE& source);

// Empties map and enters one entry per subprogram with code of the file named by the image's
// name, keyed by its low address (the first of equal keys kept). True when at least one entry
// was made and nothing failed; false for a file without debug information, a relocatable
// object, or broken debug information (the map may then hold entries, to be discarded).
bool GetSubprogramsInfo(IMG img, std::map<UINT64, SymbolDebugInfo>& map);
// Drops what the reader keeps for the image (its open debug information).
void FreeDebugInfo(IMG img);
// Source file and line of an address of the image opened through IMG_Open: file as addr2line
// prints it, line and, when column is not null, column. file is left empty (and line and
// column untouched) when the address has no known source location.
void DUZ_GetSourceLocation(ADDRINT address, INT32* column, INT32* line, std::string* file);

// The debug information of one file, read by path: open once, asked many times.
class DEBUG_INFO_FILE {
  public:
    // Opens path; a file that cannot be opened, has no debug information or is a relocatable
    // object gives an object without debug information (Valid() false).
    explicit DEBUG_INFO_FILE(const std::string& path);
    ~DEBUG_INFO_FILE();
    DEBUG_INFO_FILE(const DEBUG_INFO_FILE&) = delete;
    DEBUG_INFO_FILE& operator=(const DEBUG_INFO_FILE&) = delete;

    bool Valid() const;
    const std::string& Path() const { return path_; }
    // See GetSubprogramsInfo.
    bool Subprograms(std::map<UINT64, SymbolDebugInfo>& map);
    // Source location of an address of the file (no load offset): true and file, line and,
    // when column is not null, column filled; false when unknown.
    bool SourceLocation(UINT64 address, INT32* column, INT32* line, std::string* file);

    // For the tests. How the compressed sections that libdw reads were inflated: by the reader
    // straight into a block of its own, or by libelf and then copied; kept when the file's
    // debug information is passed over.
    struct INFLATIONS {
        UINT64 byReader = 0;
        UINT64 byLibelf = 0;
    };
    INFLATIONS Inflations() const;
    // The ELF image that libdw reads (dwarf_getelf); null without debug information.
    Elf* LibdwElf() const;

  private:
    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};
