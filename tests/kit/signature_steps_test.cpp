// The replay of libdw's table of type-unit signatures (SignatureSteps): which units' signatures
// it enters, in which order, and how many slots each costs, on sections built here.
#include <gtest/gtest.h>

#include <dwarf.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "duz/debug_info_layout.h"

namespace {
using Bytes = std::vector<unsigned char>;

void Put(Bytes& b, uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A unit holding one byte after its header. `wide`: 64-bit DWARF (offsets of 8 bytes).
// version 4 in .debug_types: a type unit; version 5: a unit of the type given.
struct Unit {
    uint64_t signature;
    unsigned version = 4;
    unsigned unitType = DW_UT_type;
    bool wide = false;
};
Bytes Units(const std::vector<Unit>& units) {
    Bytes b;
    for (const Unit& u : units) {
        const unsigned offset = u.wide ? 8 : 4;
        Bytes body;
        Put(body, u.version, 2);
        if (u.version >= 5) {
            Put(body, u.unitType, 1);
            Put(body, 8, 1);
            Put(body, 0, offset);
        } else {
            Put(body, 0, offset);
            Put(body, 8, 1);
        }
        const bool typed = u.version < 5 || u.unitType == DW_UT_type || u.unitType == DW_UT_split_type;
        if (typed || u.unitType == DW_UT_skeleton || u.unitType == DW_UT_split_compile) Put(body, u.signature, 8);
        if (typed) Put(body, (u.wide ? 12 : 4) + body.size() + offset, offset);  // the entry after the header
        body.push_back(1);
        if (u.wide) {
            Put(b, 0xffffffff, 4);
            Put(b, body.size(), 8);
        } else {
            Put(b, body.size(), 4);
        }
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

DEBUG_SECTION Section(const Bytes& b) { return {b.data(), b.size()}; }

struct Expected {
    bool bounded;
    uint64_t signatures, steps;
};
void Check(const DEBUG_SECTION& info, const DEBUG_SECTION& types, uint64_t perSignature, uint64_t slack,
           Expected want) {
    const SIGNATURE_STEPS got = SignatureSteps(info, types, perSignature, slack);
    EXPECT_EQ(got.bounded, want.bounded);
    EXPECT_EQ(got.signatures, want.signatures);
    EXPECT_EQ(got.steps, want.steps);
}

TEST(SignatureSteps, EachSignatureCostsTheSlotsItsStepsVisit) {
    // The table starts with 11 slots: signature s starts at slot 1 + s % 11 and steps down by
    // 1 + s % 9. 1, 100 and 199 share both: they cost 1, 2 and 3 slots. A signature already
    // there (5 again) costs the slots up to its own and is not entered again; 0, which libdw
    // never enters, costs its first slot. 1 to 11: the eleventh finds 10 of 11 slots in use and
    // the table grows to 23 slots, which take the ten anew, one slot each; 1 to 9, 5 again and
    // 10: 5 is not counted in use, and 10 finds 9 of 11.
    struct Case {
        std::vector<uint64_t> signatures;
        Expected want;
    };
    std::vector<uint64_t> oneToEleven;
    for (uint64_t s = 1; s <= 11; ++s) oneToEleven.push_back(s);
    const Case cases[] = {
        {{1, 100, 199}, {true, 3, 6}},
        {{5, 5, 5}, {true, 3, 3}},
        {{1, 100, 100, 199}, {true, 4, 1 + 2 + 2 + 3}},
        {{0, 0, 1, 12}, {true, 4, 1 + 1 + 1 + 2}},
        {oneToEleven, {true, 11, 10 + 10 + 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 10}, {true, 11, 9 + 1 + 1}},
    };
    for (const Case& c : cases) {
        std::vector<Unit> units;
        for (uint64_t s : c.signatures) units.push_back({s});
        const Bytes types = Units(units);
        Check({}, Section(types), 16, 0, c.want);
    }
}

TEST(SignatureSteps, TheCountStopsAtItsBound) {
    // Five signatures sharing the first slot and the step cost 1 + 2 + 3 + 4 + 5 slots: within
    // 3 a signature, not within 2 (the fourth's third slot passes 2 x 4), nor within 1 and 2 more.
    const Bytes types = Units({{1}, {100}, {199}, {298}, {397}});
    Check({}, Section(types), 3, 0, {true, 5, 15});
    Check({}, Section(types), 2, 0, {false, 4, 9});
    Check({}, Section(types), 1, 2, {false, 3, 6});
    Check({}, Section(types), 1, 3, {false, 4, 8});
}

TEST(SignatureSteps, TheUnitsLibdwEntersInItsOrder) {
    // .debug_info first: its DWARF 5 type units (split ones too), not its compile, skeleton or
    // version 4 units; then .debug_types, whose units of version 4 only count. A unit of an
    // unknown version is passed over and the walk goes on; 64-bit units are read as such.
    // Signatures 100, 199, 298 and 1 share slot and step: the fourth entered costs 4.
    const Bytes info = Units({{1, 5, DW_UT_compile},
                              {100, 5, DW_UT_type},
                              {7, 5, DW_UT_skeleton},
                              {7, 4},
                              {199, 5, DW_UT_split_type, true}});
    const Bytes types = Units({{7, 5, DW_UT_type}, {7, 9}, {7, 3}, {298, 4, DW_UT_type, true}, {1}});
    Check(Section(info), Section(types), 16, 0, {true, 4, 1 + 2 + 3 + 4});
    Check(Section(info), {}, 16, 0, {true, 2, 1 + 2});
    Check({}, Section(types), 16, 0, {true, 2, 1 + 2});
}

TEST(SignatureSteps, TheWalkEndsWhereLibdwsEnds) {
    // libdw ends the section at a header that does not fit (its first entry past the section's
    // end), a reserved length, the last four bytes, or after a unit whose length wraps around
    // to its start; nothing is read past the section (the bytes are copied to a buffer of their
    // own size).
    const Bytes two = Units({{1}, {100}});
    struct Case {
        Bytes types;
        uint64_t signatures;
    };
    Bytes cut(two.begin(), two.end() - 2);  // the second unit's header reaches past the end
    Bytes reserved = Units({{1}});
    Put(reserved, 0xfffffff0, 4);
    reserved.resize(reserved.size() + 40, 0);
    Bytes wraps = Units({{1}, {100, 4, DW_UT_type, true}, {199}});
    for (size_t i = 0; i < 8; ++i)  // the second unit's 64-bit length: 2^64 - 12, back to its start
        wraps[two.size() / 2 + 4 + i] = static_cast<unsigned char>((~uint64_t(11)) >> (8 * i));
    Bytes wide = Units({{1, 4, DW_UT_type, true}});
    wide.resize(wide.size() - 1);  // the 64-bit header, without the entry after it
    const Case cases[] = {{cut, 1}, {reserved, 1}, {wraps, 2}, {Bytes(two.begin(), two.begin() + 4), 0}, {wide, 0}};
    for (const Case& c : cases) {
        const std::unique_ptr<unsigned char[]> own(new unsigned char[c.types.size()]);
        std::copy(c.types.begin(), c.types.end(), own.get());
        const SIGNATURE_STEPS got = SignatureSteps({}, {own.get(), c.types.size()}, 16, 0);
        EXPECT_TRUE(got.bounded);
        EXPECT_EQ(got.signatures, c.signatures);
    }
}
}  // namespace
