// Routine open and close, the instruction fetch and its outside ranges, on routines laid out
// byte by byte in an assembly fixture.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/options.h"
#include "image_model/outside_ranges.h"
#include "image_model/rtn_map.h"

namespace {

const std::string kCases = std::string(FETCH_FIXTURE_DIR) + "/fetch_cases";
const std::string kEdges = std::string(FETCH_FIXTURE_DIR) + "/fetch_edges";

// Records in use in one of the kit's pools.
UINT32 PoolUsed(const char* name) {
    for (ARRAYBASE* pool : ARRAYBASE::Registry())
        if (std::string(pool->Name()) == name) return pool->Used();
    ADD_FAILURE() << "no pool " << name;
    return 0;
}
UINT32 INS_PoolUsed() { return PoolUsed("ins pool"); }
UINT32 BBL_PoolUsed() { return PoolUsed("bbl pool"); }

class FetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DUZ_InitSymbols();
        img_ = IMG_Open(File());
        ASSERT_TRUE(IMG_Valid(img_));
    }
    virtual const std::string& File() const { return kCases; }
    void TearDown() override {
        if (RTN_Valid(OpenRtn)) RTN_Close(OpenRtn);
        KnobReduceRtnSizeMode.Reset();
        if (IMG_Valid(img_)) IMG_Close(img_);
    }
    RTN Find(const std::string& name) {
        for (SEC sec = IMG_SecHead(img_); SEC_Valid(sec); sec = SEC_Next(sec))
            for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn))
                if (RTN_Name(rtn) == name) return rtn;
        ADD_FAILURE() << "no routine " << name;
        return RTN_Invalid();
    }
    // Offsets of the routine's instructions from base, in list order (the routine is open).
    static std::vector<ADDRINT> Offsets(RTN rtn, ADDRINT base) {
        std::vector<ADDRINT> offsets;
        for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins)) offsets.push_back(INS_Address(ins) - base);
        return offsets;
    }
    IMG img_;
};

struct OutsideCase {
    const char* name;
    std::vector<ADDRINT> offsets;  // instruction offsets from the routine's start, list order
    UINT64 sizeBefore, sizeAfter, range;
    bool outsideBranch;  // a branch leaves the routine's extent
};

// Each routine ends its symbol with a return and branches past it.
TEST_F(FetchTest, OutsideRangesJoinTheRoutine) {
    const OutsideCase cases[] = {
        // the code after the return joins; no gap, so the size grows over it
        {"fwd_past_ret", {0, 2, 4, 5, 10}, 5, 11, 11, false},
        // the second range is reached only from the first; undecodable gaps keep the size
        {"via_outside", {0, 2, 4, 6, 9, 11, 13, 18}, 5, 5, 19, false},
        // the gap decodes exactly and is placed before the outside range; the size grows
        {"gap_close", {0, 2, 4, 5, 7, 8, 13}, 5, 14, 14, false},
        // the sweep ends on a fall-through: the rest of the range is decoded after it
        {"fall_through", {0, 5, 8}, 5, 9, 9, false},
        // a branch to the next routine's start lies outside the extent: nothing is added
        {"jumps_out", {0, 2, 4}, 5, 5, 5, true},
        // the second range lies below the first and is reached only from it: a second pass
        // over the targets decodes it; the undecodable byte before it keeps the size
        {"two_pass", {0, 2, 4, 6, 11, 12, 15, 17}, 5, 5, 18, false},
        // the symbol runs into the next routine, whose code the branch reaches: the range
        // decodes nothing there, and the size is not expanded beyond the routine's range
        {"exp_beyond", {0, 2, 4, 5}, 16, 16, 6, false},
        // the target does not decode: it is not recorded, so nothing expands over the gap
        {"bad_target", {0, 2, 4}, 5, 5, 9, false},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        RTN rtn = Find(c.name);
        const ADDRINT start = RTN_Address(rtn);
        EXPECT_EQ(RTN_Size(rtn), c.sizeBefore);
        RTN_Open(rtn);
        EXPECT_EQ(Offsets(rtn, start), c.offsets);
        EXPECT_EQ(RTN_Size(rtn), c.sizeAfter);
        EXPECT_EQ(RTN_Range(rtn), c.range);
        EXPECT_EQ(RTN_Address(rtn), start);
        EXPECT_EQ(RTN_hasOutsideBranch(rtn), c.outsideBranch);
        RTN_Close(rtn);
    }
}

// The start fix-up changes a routine only when the previous fetch's last instruction ends inside
// its range, and it never gives a symbol of size 0 a size, nor wraps a smaller one around.
TEST_F(FetchTest, StartFixupKeepsRangesAndUnknownSizes) {
    const struct {
        const char* prev;
        const char* next;
        ADDRINT shift;         // how far the next routine's start moves
        UINT64 range, size;    // its range and RTN_Size after the fix-up
        UINT32 symbolSize;     // its symbol's size after the fix-up
    } cases[] = {
        // the movabs covers all of cover_next: nothing moves
        {"cover_prev", "cover_next", 0, 3, 3, 3},
        // 8 bytes run into zero_next: it moves, and its symbol keeps size 0
        {"zero_prev", "zero_next", 8, 6, 6, 0},
        // 8 bytes run into small_next, more than its symbol's 3: the size becomes unknown (0)
        // rather than wrapping around
        {"small_prev", "small_next", 8, 6, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        RTN prev = Find(c.prev);
        RTN next = Find(c.next);
        const ADDRINT oldStart = RTN_Address(next);
        const UINT64 oldRange = RTN_Range(next);
        RTN_Open(prev);
        RTN_InsHead(prev);
        RTN_Close(prev);
        RTN_Open(next);
        INS first = RTN_InsHead(next);
        ASSERT_TRUE(INS_Valid(first));
        EXPECT_EQ(INS_Address(first), oldStart + c.shift);
        EXPECT_EQ(RTN_Address(next), oldStart + c.shift);
        EXPECT_EQ(RTN_Range(next), c.range);
        EXPECT_EQ(RTN_Address(next) + RTN_Range(next), oldStart + oldRange);  // the end stays
        EXPECT_EQ(RTN_Size(next), c.size);
        EXPECT_EQ(SYM_size_i(RTN_Sym(next)), c.symbolSize);
        RTN_Close(next);
    }
}

// The last instruction of a fetch moves the next routine fetched, also when that routine
// belongs to an image opened after the first one was closed.
TEST_F(FetchTest, StartFixupCarriesIntoTheNextImage) {
    RTN prev = Find("fix_prev");
    RTN_Open(prev);
    RTN_InsHead(prev);
    RTN_Close(prev);
    IMG_Close(img_);
    img_ = IMG_Open(kCases);
    ASSERT_TRUE(IMG_Valid(img_));
    RTN next = Find("fix_next");
    const ADDRINT oldStart = RTN_Address(next);
    RTN_Open(next);
    EXPECT_EQ(INS_Address(RTN_InsHead(next)), oldStart + 7);
    EXPECT_EQ(RTN_Address(next), oldStart + 7);
    RTN_Close(next);
}

TEST_F(FetchTest, The3001stOutsideInstructionStopsDecoding) {
    RTN rtn = Find("too_many");
    const ADDRINT start = RTN_Address(rtn);
    RTN_Open(rtn);
    std::vector<ADDRINT> offsets = Offsets(rtn, start);
    ASSERT_EQ(offsets.size(), 3u + 3001u);
    EXPECT_EQ(offsets[3], 5u);
    EXPECT_EQ(offsets.back(), 5u + 3000u);  // the 3001st nop is kept, nothing after it
    EXPECT_EQ(RTN_Size(rtn), 5u);           // no expansion past the limit
    RTN_Close(rtn);
}

TEST_F(FetchTest, AGapOf3000InstructionsJoinsWithoutExpansion) {
    RTN rtn = Find("gap_limit");
    const ADDRINT start = RTN_Address(rtn);
    RTN_Open(rtn);
    std::vector<ADDRINT> offsets = Offsets(rtn, start);
    ASSERT_EQ(offsets.size(), 3u + 3000u + 2u);
    EXPECT_EQ(offsets[2], 8u);  // the return after the 6-byte jne
    for (size_t i = 3; i < 3003; ++i) ASSERT_EQ(offsets[i], 9u + (i - 3)) << i;  // the gap, before the range
    EXPECT_EQ(offsets[3003], 3009u);
    EXPECT_EQ(offsets[3004], 3014u);
    EXPECT_EQ(RTN_Size(rtn), 9u);
    RTN_Close(rtn);
}

TEST_F(FetchTest, StartFixupMovesTheNextRoutine) {
    RTN prev = Find("fix_prev");
    RTN next = Find("fix_next");
    const ADDRINT oldStart = RTN_Address(next);
    const UINT64 oldRange = RTN_Range(next);
    ASSERT_EQ(RTN_Size(next), 13u);
    ASSERT_EQ(RTN_FindByAddress(oldStart), next);

    RTN_Open(prev);
    EXPECT_EQ(Offsets(prev, RTN_Address(prev)), (std::vector<ADDRINT>{0, 1}));  // the movabs runs 7 bytes into fix_next
    RTN_Close(prev);
    RTN_Open(next);
    INS first = RTN_InsHead(next);
    ASSERT_TRUE(INS_Valid(first));
    EXPECT_EQ(INS_Address(first), oldStart + 7);
    EXPECT_EQ(RTN_Address(next), oldStart + 7);
    EXPECT_EQ(RTN_Range(next), oldRange - 7);
    EXPECT_EQ(RTN_Size(next), 6u);
    EXPECT_EQ(RTN_Range(prev), RTN_Address(next) - RTN_Address(prev));
    EXPECT_EQ(RTN_FindByAddress(oldStart), prev);
    EXPECT_EQ(RTN_FindByAddress(oldStart + 7), next);
    RTN_Close(next);

    // Fetched again right after itself, nothing runs into it: it stays where it is.
    RTN_Open(next);
    EXPECT_EQ(INS_Address(RTN_InsHead(next)), oldStart + 7);
    RTN_Close(next);
}

// When another routine holds the key of the moved routine's start, the routine still moves,
// but the routine before it does not grow over that key.
TEST_F(FetchTest, StartFixupOfARoutineMissingFromTheMap) {
    RTN prev = Find("fix_prev");
    RTN next = Find("fix_next");
    RTN holder = Find("after_fix");
    const ADDRINT oldStart = RTN_Address(next);
    const UINT64 prevRange = RTN_Range(prev);
    auto own = RtnMapFind(oldStart);
    ASSERT_TRUE(own != rtn_map.end());
    const RTN_KEY key = own->first;
    rtn_map.erase(own);
    rtn_map.emplace(key, holder);

    RTN_Open(prev);
    RTN_InsHead(prev);
    RTN_Close(prev);
    RTN_Open(next);
    EXPECT_EQ(INS_Address(RTN_InsHead(next)), oldStart + 7);
    RTN_Close(next);
    EXPECT_EQ(RTN_Address(next), oldStart + 7);
    EXPECT_EQ(RTN_Range(prev), prevRange);
    EXPECT_EQ(RTN_FindByAddress(oldStart), holder);
    EXPECT_EQ(RTN_FindByAddress(oldStart - 1), prev);
    rtn_map.erase(RtnMapFind(oldStart));
}

struct ReturnRuleCase {
    const char* mode;
    std::vector<ADDRINT> offsets;
    UINT32 symbolSize;
};

TEST_F(FetchTest, ReturnRuleFollowsTheMode) {
    const ReturnRuleCase cases[] = {
        {"auto", {0, 5}, 6},
        {"always", {0, 5}, 6},
        {"never", {0, 5, 6, 7, 8}, 0},
        {"Always", {0, 5, 6, 7, 8}, 0},  // any other text turns the rule off
    };
    for (const ReturnRuleCase& c : cases) {
        SCOPED_TRACE(c.mode);
        KnobReduceRtnSizeMode.Reset();
        ASSERT_TRUE(KnobReduceRtnSizeMode.SetFromString(c.mode));
        RTN rtn = Find("ret_reduce");
        SYM_SetSize(RTN_Sym(rtn), 0);
        RTN_Open(rtn);
        EXPECT_EQ(Offsets(rtn, RTN_Address(rtn)), c.offsets);
        EXPECT_EQ(SYM_size_i(RTN_Sym(rtn)), c.symbolSize);
        RTN_Close(rtn);
    }
}

// The conditions of the size reduction after a return. Before each routine the routine given
// (by default the one just before it) is fetched: where that sweep stopped enters the rule.
TEST_F(FetchTest, ReturnRuleConditions) {
    const struct {
        const char* name;
        const char* mode;
        const char* fetchedBefore;  // nullptr: the routine before it
        std::vector<ADDRINT> offsets;
        UINT32 symbolSize;  // after the fetch
    } cases[] = {
        // a branch to the byte after the first return: the second return reduces
        {"ret_tail_jump", "auto", nullptr, {0, 2, 4, 5, 10}, 11},
        // an indirect jump before the return: no reduction
        {"ret_indirect", "auto", nullptr, {0, 2, 4, 6, 7, 8}, 0},
        // a branch below the routine's start: no reduction
        {"ret_low_target", "auto", nullptr, {0, 2, 4, 5, 6}, 0},
        // the return ends the range: nothing to cut, the size stays unknown
        {"ret_at_end", "auto", nullptr, {0, 5}, 0},
        // a call into the routine above where the previous sweep stopped: reduced
        {"ret_call_inside", "auto", nullptr, {0, 5}, 6},
        // the previous sweep stopped above the call's target: no reduction
        {"ret_call_inside", "auto", "after_call_inside", {0, 5, 6, 7}, 0},
        // a symbol with a size: only mode "always" reduces it
        {"ret_sized", "always", nullptr, {0, 5}, 6},
        {"ret_sized", "auto", nullptr, {0, 5, 6, 7, 8}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode + (c.fetchedBefore ? std::string(" after ") + c.fetchedBefore : ""));
        KnobReduceRtnSizeMode.Reset();
        ASSERT_TRUE(KnobReduceRtnSizeMode.SetFromString(c.mode));
        RTN rtn = Find(c.name);
        SYM sym = RTN_Sym(rtn);
        const UINT32 originalSize = SYM_size_i(sym);
        RTN before = c.fetchedBefore ? Find(c.fetchedBefore) : RTN_Prev(rtn);
        RTN_Open(before);
        RTN_InsHead(before);
        RTN_Close(before);
        RTN_Open(rtn);
        EXPECT_EQ(Offsets(rtn, RTN_Address(rtn)), c.offsets);
        EXPECT_EQ(SYM_size_i(sym), c.symbolSize);
        RTN_Close(rtn);
        SYM_SetSize(sym, originalSize);
    }
}

TEST_F(FetchTest, DataMarkersCutTheSweep) {
    RTN rtn = Find("with_data");  // mov eax, 8 (5 bytes); ret
    const ADDRINT start = RTN_Address(rtn);
    RTN_Open(rtn);
    EXPECT_EQ(Offsets(rtn, start), (std::vector<ADDRINT>{0, 5}));
    RTN_Close(rtn);

    // A data marker at the start and a code symbol at +5 after it: only the code from +5 on
    // is decoded.
    auto addSymbol = [&](VAL_TYPE type, const char* name, ADDRINT offset, SYM after) {
        SYM sym = SYM_Alloc();
        SYM_Init(sym, type, false, SYM_IFUNC_TYPE_NONE, name, 0, start + offset, 0, nullptr, false, false, 0);
        REGSYM_InsertAfter(sym, after, img_);
        return sym;
    };
    SYM marker = addSymbol(VAL_TYPE_DATA, "with_data_table", 0, RTN_Sym(rtn));
    SYM code = addSymbol(VAL_TYPE_RTN, "with_data_tail", 5, marker);
    RTN_Open(rtn);
    EXPECT_EQ(Offsets(rtn, start), (std::vector<ADDRINT>{5}));
    RTN_Close(rtn);

    // Without a code symbol after the marker below the end, the rest is data.
    SYM_type_Set(code, VAL_TYPE_DATA);
    RTN_Open(rtn);
    EXPECT_FALSE(INS_Valid(RTN_InsHead(rtn)));
    RTN_Close(rtn);
}

TEST_F(FetchTest, OpenFetchCloseLifecycle) {
    RTN rtn = Find("gap_close");
    const UINT32 insBefore = INS_PoolUsed();
    const UINT32 bblBefore = BBL_PoolUsed();

    RTN_Open(rtn);
    INS head = RTN_InsHeadOnly(rtn);  // first instruction alone, not a fetch
    ASSERT_TRUE(INS_Valid(head));
    EXPECT_EQ(INS_Address(head), RTN_Address(rtn));
    EXPECT_FALSE(RTN_fetched(rtn));
    INS first = RTN_InsHead(rtn);
    EXPECT_TRUE(RTN_fetched(rtn));
    EXPECT_EQ(RTN_InsHead(rtn), first);  // decoded once
    EXPECT_EQ(RTN_NumIns(rtn), 7u);
    EXPECT_EQ(INS_Address(RTN_InsTail(rtn)), RTN_Address(rtn) + 13);
    for (INS ins = first; INS_Valid(INS_Next(ins)); ins = INS_Next(ins))
        EXPECT_EQ(INS_Address(ins) + INS_Size(ins), INS_Address(INS_Next(ins)));
    RTN_Close(rtn);
    EXPECT_FALSE(RTN_fetched(rtn));
    EXPECT_EQ(INS_PoolUsed(), insBefore);
    EXPECT_EQ(BBL_PoolUsed(), bblBefore);

    // RTN_NumIns fetches a routine that is not open; opening it reuses that fetch.
    EXPECT_EQ(RTN_NumIns(rtn), 7u);
    RTN_Open(rtn);
    EXPECT_EQ(RTN_NumIns(rtn), 7u);
    RTN_Close(rtn);
    EXPECT_EQ(INS_PoolUsed(), insBefore);
    EXPECT_EQ(BBL_PoolUsed(), bblBefore);
}

TEST_F(FetchTest, UndecodableBytesResumeAtTheNext16) {
    const struct {
        const char* name;
        std::vector<ADDRINT> offsets;
    } cases[] = {
        {"bad_head", {16, 21}},       // a failure at a multiple of 16 moves on by 16
        {"bad_mid", {0, 1, 2, 16, 21}},  // a failure at +3 resumes 13 bytes on
        {"bad_twice", {0, 1, 16, 17, 32, 37}},  // two failures: each resumes at the next multiple of 16
        {"bad_all", {}},              // nothing decodes: an empty list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RTN rtn = Find(c.name);
        const ADDRINT start = RTN_Address(rtn);
        ASSERT_EQ(start % 16, 0u);
        RTN_Open(rtn);
        INS only = RTN_InsHeadOnly(rtn);
        if (c.offsets.empty())
            EXPECT_FALSE(INS_Valid(only));
        else
            EXPECT_EQ(INS_Address(only), start + c.offsets.front());
        EXPECT_EQ(Offsets(rtn, start), c.offsets);
        RTN_Close(rtn);
    }
}

TEST_F(FetchTest, InstructionAccessors) {
    RTN rtn = Find("fwd_past_ret");
    RTN_Open(rtn);
    INS test = RTN_InsHead(rtn);
    INS jne = INS_Next(test);
    EXPECT_EQ(INS_Prev(jne), test);
    EXPECT_FALSE(INS_Valid(INS_Prev(test)));
    EXPECT_EQ(INS_DirectControlFlowTargetAddress(jne), RTN_Address(rtn) + 5);
    EXPECT_EQ(INS_DirectBranchOrCallTargetAddress(jne), RTN_Address(rtn) + 5);
    EXPECT_EQ(INS_NextAddress(jne), RTN_Address(rtn) + 4);  // a conditional branch: the next one, not the target
    EXPECT_EQ(INS_Rtn(jne), rtn);
    RTN_Close(rtn);
}

// A routine whose end wraps past the top of the address space (only a crafted file gives one)
// fetches nothing.
TEST_F(FetchTest, ARoutineThatWrapsFetchesNothing) {
    RTN rtn = Find("fwd_past_ret");
    const ADDRINT original = RTN_vaddr_i(rtn);
    RTN_SetVaddr(rtn, ~ADDRINT(0) - 2);
    RTN_Open(rtn);
    EXPECT_FALSE(INS_Valid(RTN_InsHead(rtn)));
    RTN_Close(rtn);
    RTN_SetVaddr(rtn, original);
}

std::string traced;
void TraceSink(const std::string& category, const std::string& text) {
    if (category == "FETCH_RTN_INS") traced += text;
}

// The trace texts reach an installed sink and tell why a size stayed or changed.
TEST_F(FetchTest, TraceTellsTheExpansionOutcome) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"fwd_past_ret", "  RTN size expanded to size "},
        {"via_outside", " could NOT be decoded - so can NOT expand\n"},
        {"too_many", "   tooManyInssAdded\n"},
        {"after_fwd", " no outside ranges, so no expansion\n"},
    };
    DUZ_SetMessageSink(TraceSink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traced.clear();
        RTN rtn = Find(c.name);
        RTN_Open(rtn);
        RTN_InsHead(rtn);
        RTN_Close(rtn);
        EXPECT_NE(traced.find(c.text), std::string::npos);
    }
    DUZ_SetMessageSink(nullptr);
}

// The last routine of each code section of fetch_edges: no routine follows it in its section.
class FetchEdgesTest : public FetchTest {
  protected:
    const std::string& File() const override { return kEdges; }
};

TEST_F(FetchEdgesTest, LastRoutineOfASection) {
    const struct {
        const char* name;
        std::vector<ADDRINT> offsets;
        const char* stop;  // the stop condition the trace names for its outside range
    } cases[] = {
        // its symbol reaches into the next section: a branch to another routine's entry there
        // records nothing
        {"over_end", {0, 2, 8}, nullptr},
        // code after the return runs to the section's end, followed by the next section
        {"tail_runs", {0, 2, 4, 5, 6}, " currentAddr >= _secEnd "},
        // the continuation after a fall-through stops at the end of the routine's range
        {"fall_last", {0, 5, 8}, "  region end (currentAddr>=memTargetRange->boundary) "},
        // in the section that ends the text segment, its end comes first
        {"seg_last", {0, 2, 4, 5, 6}, " currentAddr>=_imgTextSectionHighAddr "},
    };
    // A fetch whose last instruction runs into none of them, whatever was fetched before.
    RTN_Open(Find("three_first"));
    RTN_InsHead(OpenRtn);
    RTN_Close(OpenRtn);
    DUZ_SetMessageSink(TraceSink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traced.clear();
        RTN rtn = Find(c.name);
        ASSERT_FALSE(RTN_Valid(RTN_Next(rtn)));
        RTN_Open(rtn);
        EXPECT_EQ(Offsets(rtn, RTN_Address(rtn)), c.offsets);
        RTN_Close(rtn);
        if (c.stop) {
            EXPECT_NE(traced.find(c.stop), std::string::npos) << traced;
        } else {
            EXPECT_EQ(traced.find("DisassembleOutsideRange start"), std::string::npos) << traced;
        }
    }
    DUZ_SetMessageSink(nullptr);
}

using FetchDeathTest = FetchTest;

TEST_F(FetchDeathTest, MisuseIsFatal) {
    RTN a = Find("fwd_past_ret");
    RTN b = Find("gap_close");
    const struct {
        const char* what;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"open invalid", [] { RTN_Open(RTN(0)); }, "assertion failed: RTN_valid\\(rtn\\)"},
        {"open and fetch invalid", [] { RTN_OpenAndFetch(RTN(-3)); }, "assertion failed: RTN_valid\\(rtn\\)"},
        {"open twice", [&] { RTN_Open(a); RTN_Open(b); }, "Must use RTN_Close on previous rtn before opening a new rtn"},
        {"open and fetch twice", [&] { RTN_Open(a); RTN_OpenAndFetch(b); },
         "Must use RTN_Close on previous rtn before opening a new rtn"},
        {"head, none open", [&] { RTN_InsHead(a); }, "Call RTN_Open\\(rtn\\) before inspecting the instructions of an RTN\\."},
        {"tail, other open", [&] { RTN_Open(a); RTN_InsTail(b); },
         "Call RTN_Open\\(rtn\\) before inspecting the instructions of an RTN\\."},
        {"head only, none open", [&] { RTN_InsHeadOnly(a); },
         "Call RTN_Open\\(rtn\\) before inspecting the instructions of an RTN\\."},
        {"count invalid", [] { RTN_NumIns(RTN(-1)); }, "Invalid RTN passed to RTN_NumIns"},
        {"close invalid", [] { RTN_Close(RTN(0)); }, "assertion failed: RTN_valid\\(rtn\\)"},
        {"close not open", [&] { RTN_Open(a); RTN_Close(b); }, "Calling RTN_Close on rtn that is not open"},
        {"size of a blank instruction", [] { INS_Size(INS_Alloc()); }, "Only use INS_Size on original instructions"},
        {"target of a non-branch", [&] { RTN_Open(a); INS_DirectControlFlowTargetAddress(RTN_InsHead(a)); },
         "not direct control flow: "},
        {"first instruction of a routine that wraps", [&] { RTN_SetVaddr(a, ~ADDRINT(0) - 2); RTN_Open(a); RTN_InsHeadOnly(a); },
         "FetchRtnInsFirstOnly: assertion failed: end > chunkStart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(2), c.text);
    }
}

}  // namespace
