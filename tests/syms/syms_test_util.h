// Helpers of the symbol tests: the regular-symbol list of an image as plain rows, the fixtures'
// paths, and an image opened for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "image_model/img_internal.h"
#include "image_model/sym_tables.h"

struct SymRow {
    std::string name;
    ADDRINT address;
    UINT32 size;
    bool dynamic;
    bool global;
    bool operator==(const SymRow&) const = default;
};

inline void PrintTo(const SymRow& r, std::ostream* os) {
    char address[32];
    std::snprintf(address, sizeof address, "%#llx", static_cast<unsigned long long>(r.address));
    *os << "{" << r.name << " " << address << " size " << r.size << (r.dynamic ? " dyn" : "")
        << (r.global ? " global" : "") << "}";
}

// The image's regular-symbol list in list order.
inline std::vector<SymRow> RegularSymbols(IMG img) {
    std::vector<SymRow> rows;
    for (SYM sym = IMG_RegsymHead(img); SYM_Valid(sym); sym = SYM_Next(sym))
        rows.push_back(SymRow{SYM_Name(sym), SYM_Value(sym), SYM_size_i(sym), SYM_Dynamic(sym), SYM_global(sym)});
    return rows;
}

inline std::string Fixture(const std::string& name) { return std::string(SYMS_FIXTURE_DIR) + "/" + name; }
inline std::string Generated(const std::string& name) { return Fixture("syms_gen/" + name); }

// An image opened with IMG_Open and closed again at the end of the scope.
class OpenedImage {
  public:
    explicit OpenedImage(const std::string& path) : img_(IMG_Open(path)) {}
    ~OpenedImage() {
        if (IMG_Valid(img_)) IMG_Close(img_);
    }
    OpenedImage(const OpenedImage&) = delete;
    OpenedImage& operator=(const OpenedImage&) = delete;
    IMG img() const { return img_; }
    bool valid() const { return IMG_Valid(img_); }

  private:
    IMG img_;
};

// Symbol reading is switched on, as the tools do first thing.
class SymsTest : public ::testing::Test {
  protected:
    void SetUp() override { DUZ_InitSymbols(); }
};

// The regular symbols of the file at path (the test fails when it does not open).
inline std::vector<SymRow> SymbolsOf(const std::string& path) {
    OpenedImage image(path);
    EXPECT_TRUE(image.valid()) << path;
    if (!image.valid()) return {};
    return RegularSymbols(image.img());
}
