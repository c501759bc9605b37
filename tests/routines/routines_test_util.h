// Helpers of the routine tests: images built by hand from sections and symbols, and a text form
// of an image's routines and symbols that tables of cases can compare with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "image_model/img_internal.h"
#include "image_model/lists.h"
#include "image_model/rtn_map.h"
#include "support/fatal_text.h"

inline std::string Hex(UINT64 value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// One section of a hand-built image.
struct SecDesc {
    std::string name;
    ADDRINT vaddr;
    UINT64 size;
    bool code = true;
    bool mapped = true;
};

// One symbol of a hand-built image's regular-symbol list, appended in the order given.
struct SymDesc {
    std::string name;
    ADDRINT value;
    UINT32 size = 0;
    bool dynamic = false;
    VAL_TYPE type = VAL_TYPE_RTN;
};

// An image record with sections and symbols but no file. The destructor takes the image apart
// again, its routines' entries in the routine map and the symbols folded into others included,
// so that tests do not see each other's routines.
class HandImage {
  public:
    HandImage() : img_(IMG_Alloc()) {}
    HandImage(const std::vector<SecDesc>& sections, const std::vector<SymDesc>& symbols) : HandImage() {
        for (const SecDesc& s : sections) Section(s);
        for (const SymDesc& s : symbols) Symbol(s);
    }
    HandImage(const HandImage&) = delete;
    HandImage& operator=(const HandImage&) = delete;
    ~HandImage() {
        while (SEC_valid(IMG_sec_head(img_))) {
            SEC sec = IMG_sec_head(img_);
            while (RTN_valid(SEC_rtn_head(sec))) {
                RTN rtn = SEC_rtn_head(sec);
                for (auto it = rtn_map.begin(); it != rtn_map.end();) {
                    it = it->second == rtn ? rtn_map.erase(it) : std::next(it);
                }
                RTN_Unlink(rtn);
                RTN_Free(rtn);
            }
            SEC_Unlink(sec);
            SEC_Free(sec);
        }
        while (SYM_valid(IMG_regsym_head(img_))) {
            SYM sym = IMG_regsym_head(img_);
            for (SYM inner = SYM_contained_head(sym); SYM_valid(inner);) {
                SYM next = SYM_next(inner);
                SYM_Free(inner);
                inner = next;
            }
            REGSYM_Unlink(sym);
            SYM_Free(sym);
        }
        IMG_Free(img_);
    }

    IMG img() const { return img_; }

    SEC Section(const SecDesc& desc) {
        SEC sec = SEC_Alloc();
        SEC_InitOriginalSec(sec, desc.name, 0, desc.vaddr, 0, desc.size, nullptr, 1, desc.mapped, false, nullptr);
        SEC_type_Set(sec, desc.code ? SEC_TYPE_EXEC : SEC_TYPE_DATA);
        SEC_Append(sec, img_);
        return sec;
    }
    SYM Symbol(const SymDesc& desc) {
        SYM sym = SYM_Alloc();
        SYM_Init(sym, desc.type, desc.dynamic, SYM_IFUNC_TYPE_NONE, desc.name, 1, desc.value, desc.size, nullptr, true,
                 true, 0);
        REGSYM_Append(sym, img_);
        return sym;
    }

  private:
    IMG img_;
};

// The routines of an image in section and list order: "name start range", with " A" for an
// artificial routine (hexadecimal numbers without "0x").
inline std::vector<std::string> RoutineList(IMG img) {
    std::vector<std::string> out;
    for (SEC sec = IMG_SecHead(img); SEC_valid(sec); sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
            out.push_back(RTN_Name(rtn) + " " + Hex(RTN_Address(rtn)) + " " + Hex(RTN_Range(rtn)) +
                          (RTN_IsArtificial(rtn) ? " A" : ""));
        }
    }
    return out;
}

// The regular-symbol list of an image: "name value size", and for a symbol with contained
// symbols " [a b ...]".
inline std::vector<std::string> SymbolList(IMG img) {
    std::vector<std::string> out;
    for (SYM sym = IMG_regsym_head(img); SYM_valid(sym); sym = SYM_next(sym)) {
        std::string line = SYM_Name(sym) + " " + Hex(SYM_Value(sym)) + " " + Hex(SYM_size_i(sym));
        if (SYM_valid(SYM_contained_head(sym))) {
            line += " [";
            for (SYM c = SYM_contained_head(sym); SYM_valid(c); c = SYM_next(c)) {
                line += SYM_Name(c) + (SYM_valid(SYM_next(c)) ? " " : "");
            }
            line += "]";
        }
        out.push_back(line);
    }
    return out;
}
