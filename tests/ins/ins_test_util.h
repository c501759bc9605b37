// Helpers of the instruction-layer tests: byte strings, decoding, the .text of an ELF file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "duz/client.h"
#include "duz/ins.h"

inline std::vector<UINT8> Bytes(const char* hex) {
    std::vector<UINT8> out;
    std::istringstream in(hex);
    unsigned v;
    while (in >> std::hex >> v) out.push_back(static_cast<UINT8>(v));
    return out;
}

// Decodes through the client interface table, as the image model does; 0 when nothing decodes.
inline INS DecodeAt(const UINT8* code, UINT32 maxBytes, ADDRINT address) {
    INS ins = INS_Alloc();
    const UINT8* p = code;
    if (!ClientInt()->INS_InitOriginalIns(ins, p, maxBytes, nullptr)) {
        INS_Free(ins);
        return INS_INVALID();
    }
    INS_SetAddress(ins, address);
    return ins;
}

// The .text section of a (trusted, test-built) ELF file of class 64.
struct TextSection {
    std::vector<UINT8> bytes;
    ADDRINT address = 0;
    bool found = false;
};

inline TextSection ReadText(const std::string& path) {
    TextSection t;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return t;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    Elf64_Shdr names = section(eh.e_shstrndx);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (std::strcmp(file.data() + names.sh_offset + sh.sh_name, ".text") != 0) continue;
        t.bytes.assign(file.begin() + static_cast<long>(sh.sh_offset),
                       file.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
        t.address = sh.sh_addr;
        t.found = true;
    }
    return t;
}
