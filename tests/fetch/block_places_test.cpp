// The places for decoded instructions in a routine's block: the searches give what a walk from
// the start of the block (of the jumps) gives, whatever the order of the block's addresses and
// however runs were moved into it; and a routine whose outside ranges are placed one below the
// other ends up in address order.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "duz/ins.h"
#include "image_model/block_places.h"
#include "image_model/img_internal.h"
#include "image_model/options.h"

namespace {

INS WalkFirstAtOrAbove(BBL block, ADDRINT a) { return BLOCK_PLACES::WalkFirstAtOrAbove(block, a); }
INS WalkAfterJumpAround(const std::vector<INS>& jumps, ADDRINT a) {
    return BLOCK_PLACES::WalkAfterJumpAround(jumps, a);
}

INS NewIns(ADDRINT address, BBL block) {
    INS ins = INS_Alloc();
    INS_SetAddress(ins, address);
    INS_Append(ins, block);
    return ins;
}

std::vector<INS> Members(BBL block) {
    std::vector<INS> all;
    for (INS ins = BBL_ins_head(block); ins.is_valid(); ins = INS_next(ins)) all.push_back(ins);
    return all;
}

struct Shape {
    const char* name;
    unsigned initial;  // instructions in the block before the first move
    ADDRINT span;      // addresses drawn from [0x1000, 0x1000 + span)
    unsigned rounds;   // runs moved in
    bool sorted;       // the initial block ascends (a sweep), else its addresses are drawn at random
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class BlockPlacesTest : public ::testing::TestWithParam<Shape> {};

// Random runs are moved into a block the three ways the fetch moves them (after an instruction,
// before the place that the searches find, before any instruction or at either end); after every
// move the searches at addresses around the block's own must agree with the walks.
TEST_P(BlockPlacesTest, SearchesAgreeWithWalks) {
    const Shape shape = GetParam();
    std::mt19937_64 random(0x5eed + shape.initial * 131 + shape.rounds);
    auto draw = [&](ADDRINT n) { return static_cast<ADDRINT>(random() % n); };
    BBL block = BBL_Alloc();
    std::vector<INS> jumps;
    ADDRINT address = 0x1000;
    for (unsigned i = 0; i < shape.initial; ++i) {
        address = shape.sorted ? address + 1 + draw(4) : 0x1000 + draw(shape.span);
        INS ins = NewIns(address, block);
        if (draw(3) == 0) jumps.push_back(ins);
    }
    BLOCK_PLACES places;
    places.Reset(block, &jumps);
    const ADDRINT top = 0x1000 + shape.span;

    auto check = [&](ADDRINT a) {
        ASSERT_EQ(places.FirstAtOrAbove(a), WalkFirstAtOrAbove(block, a)) << "at " << std::hex << a;
        ASSERT_EQ(places.AfterJumpAround(a), WalkAfterJumpAround(jumps, a)) << "at " << std::hex << a;
    };
    // The first searches come only after a few moves in some rounds, so that the moves before the
    // searches are built are covered too.
    const unsigned firstSearch = shape.rounds > 10 ? static_cast<unsigned>(draw(10)) : 0;
    for (unsigned round = 0; round < shape.rounds; ++round) {
        BBL run = BBL_Alloc();
        const unsigned length = 1 + static_cast<unsigned>(draw(5));
        ADDRINT at = 0x1000 + draw(shape.span);
        for (unsigned i = 0; i < length; ++i) {
            NewIns(at, run);
            at += 1 + draw(3);
        }
        const ADDRINT first = INS_address(BBL_ins_head(run));
        // As the outside ranges do, the run's last instruction may be a jump noted before the move.
        if (draw(2) == 0) {
            jumps.push_back(BBL_ins_tail(run));
            places.JumpAdded();
        }
        const std::vector<INS> members = Members(block);
        INS some = members.empty() ? INS_INVALID() : members[draw(members.size())];
        switch (draw(4)) {
            case 0:  // after an instruction: the tail, a continued range, or the start
                places.MoveAfter(run, draw(4) == 0 ? INS_INVALID() : draw(2) ? BBL_ins_tail(block) : some);
                break;
            case 1:  // before any instruction, or at the end
                places.MoveBefore(run, draw(4) == 0 ? INS_INVALID() : some);
                break;
            default: {  // where the searches put it
                if (round < firstSearch) {
                    places.MoveBefore(run, some);
                    break;
                }
                INS place = places.AfterJumpAround(first);
                ASSERT_EQ(place, WalkAfterJumpAround(jumps, first));
                if (!place.is_valid()) {
                    place = places.FirstAtOrAbove(first);
                    ASSERT_EQ(place, WalkFirstAtOrAbove(block, first));
                }
                places.MoveBefore(run, place);
            }
        }
        BBL_Free(run);
        if (round < firstSearch) continue;
        for (int probe = 0; probe < 4; ++probe) check(0x1000 + draw(shape.span + 16));
        for (INS ins : {BBL_ins_head(block), BBL_ins_tail(block), some}) {
            if (!ins.is_valid()) continue;
            for (ADDRINT delta : {ADDRINT(0), ADDRINT(1)}) {
                check(INS_address(ins) + delta);
                check(INS_address(ins) - delta);
            }
        }
        check(0);
        check(top + 64);
    }
    EXPECT_EQ(Members(block).size(), static_cast<size_t>(BBL_NumIns(block)));
    BBL_Free(block);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockPlacesTest,
                         ::testing::Values(Shape{"empty", 0, 300, 200, true}, Shape{"one", 1, 300, 200, true},
                                           Shape{"sweep", 400, 3000, 600, true},
                                           Shape{"long_sweep", 5000, 30000, 300, true},
                                           Shape{"scattered", 300, 500, 600, false},
                                           Shape{"narrow", 50, 40, 800, false}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// A routine of returns whose final jump reaches the highest of a chain of outside ranges, each
// jumping to the one below it: the ranges are placed one below the other, the nops between them
// fill the gaps, and the routine ends up as one run in address order over its whole range.
TEST(BlockPlacesFetch, ChainOfOutsideRangesEndsInAddressOrder) {
    DUZ_InitSymbols();
    IMG img = IMG_Open(std::string(FETCH_FIXTURE_DIR) + "/fetch_outside_chain");
    ASSERT_TRUE(IMG_Valid(img));
    unsigned routines = 0;
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            if (RTN_Name(rtn).rfind("chain_", 0) != 0) continue;
            SCOPED_TRACE(RTN_Name(rtn));
            ++routines;
            const ADDRINT start = RTN_Address(rtn);
            EXPECT_EQ(RTN_Size(rtn), 300u + 5);
            RTN_Open(rtn);
            ADDRINT expected = start;
            unsigned count = 0;
            for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins), ++count) {
                ASSERT_EQ(INS_Address(ins), expected) << "instruction " << count;
                expected += INS_Size(ins);
            }
            EXPECT_EQ(count, 300u + 1 + 2 * 120);
            // The last routine's range also holds the return that ends the section.
            EXPECT_EQ(expected, start + 300 + 5 + 3 * 120);
            EXPECT_EQ(RTN_Size(rtn), expected - start);
            RTN_Close(rtn);
        }
    }
    EXPECT_EQ(routines, 3u);
    IMG_Close(img);
}

// Every routine of a file, fetched in order: its size and its instructions' addresses in list
// order.
std::vector<std::vector<ADDRINT>> FetchAll(const std::string& file) {
    std::vector<std::vector<ADDRINT>> routines;
    IMG img = IMG_Open(file);
    EXPECT_TRUE(IMG_Valid(img)) << file;
    if (!IMG_Valid(img)) return routines;
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
            RTN_Open(rtn);
            std::vector<ADDRINT> listed;
            for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins)) listed.push_back(INS_Address(ins));
            listed.push_back(RTN_Size(rtn));
            RTN_Close(rtn);
            routines.push_back(std::move(listed));
        }
    }
    IMG_Close(img);
    return routines;
}

// While the routines of crafted and real files are fetched, in every mode of the size reduction
// and with the unrestricted size, every search through the index gives what the walk gives.
TEST(BlockPlacesFetch, IndexAnswersAsTheWalksInEveryFetch) {
    DUZ_InitSymbols();
    const std::string dir = FETCH_FIXTURE_DIR;
    std::vector<std::string> files = {dir + "/fetch_random_jumps_1", dir + "/fetch_random_jumps_2",
                                      dir + "/fetch_random_jumps_3", dir + "/fetch_outside_chain",
                                      dir + "/fetch_cases", dir + "/fetch_edges"};
    std::stringstream programs(FETCH_PROGRAMS);
    for (std::string item; std::getline(programs, item, ',');) files.push_back(item);
    BLOCK_PLACES::checkByWalks = true;
    for (const char* mode : {"auto", "always", "never"}) {
        for (bool unrestricted : {false, true}) {
            ASSERT_TRUE(KnobReduceRtnSizeMode.SetFromString(mode));
            ASSERT_TRUE(KnobUnrestrictedRtnSize.SetFromString(unrestricted ? "1" : "0"));
            for (const std::string& file : files) {
                SCOPED_TRACE(file + " " + mode + (unrestricted ? " unrestricted" : ""));
                BLOCK_PLACES::mismatches = 0;
                EXPECT_FALSE(FetchAll(file).empty());
                EXPECT_EQ(BLOCK_PLACES::mismatches, 0u);
            }
        }
    }
    BLOCK_PLACES::checkByWalks = false;
    KnobReduceRtnSizeMode.Reset();
    KnobUnrestrictedRtnSize.Reset();
}

}  // namespace
