// The routine and symbol records.

#include "duz/client.h"
#include "duz/ins.h"
#include "records_test_util.h"

namespace {
void FirstRoutineChecks() {
    RTN rtn = RTN_Alloc();
    EXPECT_EQ(RTN_id(rtn), 1u);
    EXPECT_EQ(*RTN_nameptr(rtn), "*noname*");
    EXPECT_EQ(*RTN_fileptr(rtn), "*nofile*");
    EXPECT_EQ(RTN_vaddr_i(rtn), 0u);
    EXPECT_EQ(RTN_size(rtn), 0u);
    EXPECT_EQ(RTN_sym(rtn), SYM_Invalid());
    EXPECT_EQ(RTN_sec(rtn), SEC_Invalid());
    EXPECT_TRUE(RTN_allocated(rtn));
    EXPECT_FALSE(RTN_in_map(rtn) || RTN_fetched(rtn) || RTN_hasOutsideBranch(rtn) || RTN_artificial(rtn));
    RTN_Free(rtn);
}
}  // namespace

TEST(RoutineRecordDeathTest, FirstRoutineOfTheProcess) { IN_FRESH_PROCESS(FirstRoutineChecks); }

TEST(RoutineRecord, ReusedRecordGetsDefaultsAndANewSerialNumber) {
    RTN rtn = RTN_Alloc();
    RTN_SetName(rtn, "foo");
    RTN_SetVaddr(rtn, 0x1234);
    RTN_size(rtn) = 10;
    RTN_artificial_Set(rtn, true);
    const UINT32 id = RTN_id(rtn);
    RTN_Free(rtn);
    RTN again = RTN_Alloc();
    EXPECT_EQ(again, rtn);
    EXPECT_EQ(RTN_id(again), id + 1);
    EXPECT_EQ(*RTN_nameptr(again), "*noname*");
    EXPECT_EQ(RTN_vaddr_i(again), 0u);
    EXPECT_EQ(RTN_size(again), 0u);
    EXPECT_FALSE(RTN_artificial(again));
}

TEST(RoutineRecord, SetNameCopiesEvenItsOwnName) {
    RTN rtn = RTN_Alloc();
    RTN_SetName(rtn, "bar");
    RTN_SetName(rtn, *RTN_nameptr(rtn));
    EXPECT_EQ(*RTN_nameptr(rtn), "bar");
    RTN_SetName(rtn, "");
    EXPECT_EQ(*RTN_nameptr(rtn), "");
    RTN_RemoveAllExt(rtn);
    EXPECT_EQ(RTN_NumAttrCrosslink(rtn), 0);
}

TEST(RoutineRecordDeathTest, FreeMisuse) {
    IMG img = IMG_Alloc();
    SEC sec = MakeSection(img, ".text", 0x1000, 0x100);
    RTN linked = RTN_Alloc();
    RTN_Append(linked, sec);
    EXPECT_EXIT(RTN_Free(linked), testing::ExitedWithCode(2),
                FatalIn("RTN_Free", "assertion failed: !SEC_valid(RTN_sec(rtn))\n"));
    RTN withBlocks = RTN_Alloc();
    RTN_bbl_head(withBlocks) = BBL(3);
    EXPECT_EXIT(RTN_Free(withBlocks), testing::ExitedWithCode(2),
                Literal("assertion failed: !BBL_valid(RTN_bbl_head(rtn))\n"));
    RTN_bbl_head(withBlocks) = BBL();
    RTN_bbl_tail(withBlocks) = BBL(3);
    EXPECT_EXIT(RTN_Free(withBlocks), testing::ExitedWithCode(2),
                Literal("assertion failed: !BBL_valid(RTN_bbl_tail(rtn))\n"));
    RTN freed = RTN_Alloc();
    RTN_Free(freed);
    EXPECT_EXIT(RTN_Free(freed), testing::ExitedWithCode(2), Literal("assertion failed: RTN_allocated(rtn)\n"));
    EXPECT_EXIT(RTN_SetName(freed, "x"), testing::ExitedWithCode(2),
                FatalIn("RTN_SetName", "assertion failed: RTN_nameptr(rtn) != NULL\n"));
}

namespace {
SYM NewSymbol(const char* name, VAL_TYPE type = VAL_TYPE_RTN) {
    SYM sym = SYM_Alloc();
    SYM_Init(sym, type, false, SYM_IFUNC_TYPE_NONE, name, 5, 0x1000, 16, nullptr, true, true, 9);
    return sym;
}
}  // namespace

// A routine that takes its symbol's name shares it: freeing or renaming the routine leaves the
// symbol's name alone, and a name of its own is the routine's to free.
TEST(RoutineRecord, NameSharedWithTheSymbol) {
    const std::string longName(100, 'n');  // beyond any short-string buffer
    SYM sym = NewSymbol(longName.c_str());
    RTN rtn = RTN_Alloc();
    RTN_ShareName(rtn, SYM_nameptr(sym));
    EXPECT_EQ(RTN_nameptr(rtn), SYM_nameptr(sym));
    RTN_SetName(rtn, "own");
    EXPECT_EQ(*RTN_nameptr(rtn), "own");
    EXPECT_EQ(*SYM_nameptr(sym), longName);
    RTN_ShareName(rtn, SYM_nameptr(sym));
    RTN_Free(rtn);
    // The freed routine's slot and the next names made must not reuse the symbol's string.
    RTN other = RTN_Alloc();
    RTN_SetName(other, std::string(100, 'x'));
    SYM another = NewSymbol("another");
    EXPECT_EQ(*SYM_nameptr(sym), longName);
    RTN_Free(other);
    SYM_Free(another);
    SYM_Free(sym);
}

TEST(SymbolRecord, InitFillsTheRecord) {
    Elf64_Sym entry{};
    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_DATA, true, SYM_IFUNC_TYPE_NONE, "obj", 12, 0xdead, 8, &entry, false, true, 33);
    EXPECT_EQ(SYM_state(sym), SYM_STATE_RAW);
    EXPECT_EQ(SYM_type(sym), VAL_TYPE_DATA);
    EXPECT_TRUE(SYM_dynamic(sym));
    EXPECT_FALSE(SYM_global(sym));
    EXPECT_TRUE(SYM_original(sym));
    EXPECT_EQ(*SYM_nameptr(sym), "obj");
    EXPECT_EQ(SYM_index_i(sym), 12u);
    EXPECT_EQ(SYM_value_i(sym), 0xdeadu);
    EXPECT_EQ(SYM_size_i(sym), 8u);
    EXPECT_EQ(SYM_name_offset(sym), 33u);
    EXPECT_EQ(SYM_elf_record(sym), &entry);
    EXPECT_EQ(SYM_contained_head(sym), SYM_Invalid());
    SYM_SetSize(sym, static_cast<UINT32>((1ull << 32) + 5));
    EXPECT_EQ(SYM_size_i(sym), 5u);
    SYM_StateSet(sym, SYM_STATE_LINKED);
    SYM_StateSet(sym, SYM_STATE_FINAL);
    SYM_StateSet(sym, SYM_STATE_FINAL);
    EXPECT_EQ(SYM_state(sym), SYM_STATE_FINAL);
    SYM uninitialised = SYM_Alloc();
    SYM_Free(uninitialised);  // no name to release
}

TEST(SymbolRecord, ContainedSymbolsKeepTheirOrder) {
    SYM outer = NewSymbol("outer");
    SYM a = NewSymbol("a"), b = NewSymbol("b"), c = NewSymbol("c");
    for (SYM s : {a, b, c}) SYM_AddContainedSymbol(outer, s);
    EXPECT_EQ(SYM_contained_head(outer), a);
    EXPECT_EQ(SYM_next(a), b);
    EXPECT_EQ(SYM_next(b), c);
    EXPECT_EQ(SYM_prev(c), b);
    EXPECT_EQ(SYM_prev(a), SYM_Invalid());
    EXPECT_EQ(SYM_next(c), SYM_Invalid());
}

namespace {
// The names along a symbol's contained-symbol list, checking the back links on the way.
std::string ContainedNames(SYM holder) {
    std::string names;
    SYM prev = SYM_Invalid();
    for (SYM s = SYM_contained_head(holder); SYM_valid(s); prev = s, s = SYM_next(s)) {
        EXPECT_EQ(SYM_prev(s), prev) << SYM_Name(s);
        names += SYM_Name(s);
    }
    return names;
}
}  // namespace

TEST(SymbolRecord, ContainedListsOfSeveralHoldersAndReusedRecords) {
    SYM x = NewSymbol("x"), y = NewSymbol("y");
    SYM_AddContainedSymbol(x, NewSymbol("a"));
    SYM_AddContainedSymbol(x, NewSymbol("b"));
    SYM_AddContainedSymbol(y, NewSymbol("c"));
    SYM_AddContainedSymbol(x, NewSymbol("d"));
    SYM_AddContainedSymbol(y, NewSymbol("e"));
    EXPECT_EQ(ContainedNames(x), "abd");
    EXPECT_EQ(ContainedNames(y), "ce");

    // Holder and members freed; their records come back as a new holder and new members.
    SYM p = NewSymbol("p");
    SYM q = NewSymbol("q");
    SYM_AddContainedSymbol(p, q);
    SYM_contained_head(p) = SYM_Invalid();
    SYM_Free(q);
    SYM_Free(p);
    SYM holder = NewSymbol("h"), first = NewSymbol("f");  // p's and q's records again
    SYM_AddContainedSymbol(holder, first);
    SYM_AddContainedSymbol(holder, NewSymbol("g"));
    EXPECT_EQ(ContainedNames(holder), "fg");
}

TEST(SymbolRecord, ManySymbolsContainedInOneAreAddedInLinearTime) {
    // One debug-information range of a file can hold any number of symbols.
    SYM holder = NewSymbol("h");
    const int n = 200000;
    // The work is counted: the members that appends step over to find the list's end. A walk
    // of the list for every append steps over i members at the i-th; the appends stop as soon
    // as more members than appends have been stepped over.
    const UINT64 before = SYM_ContainedListSteps();
    UINT64 steps = 0;
    int added = 0;
    SYM last = SYM_Invalid();
    for (; added < n && steps <= UINT64(added); ++added) {
        const SYM s = SYM_Alloc();
        SYM_Init(s, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "s", 0, 0x1000 + added, 0, nullptr, true, true, 0);
        SYM_AddContainedSymbol(holder, s);
        last = s;
        steps = SYM_ContainedListSteps() - before;
    }
    EXPECT_LE(steps, UINT64(added)) << "members stepped over in " << added << " appends";
    EXPECT_EQ(SYM_value_i(SYM_prev(last)), 0x1000u + n - 2);
    EXPECT_EQ(SYM_next(last), SYM_Invalid());
    // The count's control: once another holder has been appended to, the next append to the
    // first list walks it, stepping over each of its members but the head.
    const SYM other = NewSymbol("o"), member = NewSymbol("m");
    SYM_AddContainedSymbol(other, member);
    const UINT64 walkStart = SYM_ContainedListSteps();
    SYM_AddContainedSymbol(holder, NewSymbol("s"));
    EXPECT_EQ(SYM_ContainedListSteps() - walkStart, UINT64(added - 1));
    for (SYM s = SYM_contained_head(holder); SYM_valid(s);) {
        const SYM next = SYM_next(s);
        SYM_Free(s);
        s = next;
    }
    SYM_Free(holder);
    SYM_Free(member);
    SYM_Free(other);
}

TEST(SymbolRecordDeathTest, Misuse) {
    EXPECT_EXIT(NewSymbol("bad", VAL_TYPE_INVALID), testing::ExitedWithCode(2),
                FatalIn("SYM_Init", "assertion failed: type != VAL_TYPE_INVALID\n"));
    SYM sym = NewSymbol("twice");
    EXPECT_EXIT(SYM_Init(sym, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "twice", 0, 0, 0, nullptr, true, true, 0),
                testing::ExitedWithCode(2), FatalIn("SYM_StateSet", "bad state change for "));
    EXPECT_EXIT(SYM_StateSet(sym, SYM_STATE_RAW), testing::ExitedWithCode(2), "bad state change for ");
    EXPECT_EXIT(SYM_ValueSetIaddr(sym, 0x10), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_type(sym) == VAL_TYPE_IADDR\n"));
    EXPECT_EXIT(SYM_AddContainedSymbol(SYM_Invalid(), sym), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_valid(sym)\n"));
    EXPECT_EXIT(SYM_AddContainedSymbol(sym, SYM_Invalid()), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_valid(contained_sym)\n"));
    SYM freed = SYM_Alloc();
    SYM_Free(freed);
    EXPECT_EXIT(SYM_Free(freed), testing::ExitedWithCode(2), Literal("assertion failed: SYM_allocated(sym)\n"));
}

TEST(SymbolRecord, AddressValueOfAnAddressSymbol) {
    SYM sym = NewSymbol("addr", VAL_TYPE_IADDR);
    SYM_ValueSetIaddr(sym, 0x4242);
    EXPECT_EQ(SYM_val(sym), 0x4242u);
    EXPECT_EQ(SYM_value_i(sym), 0x1000u);
}

TEST(RoutineRecord, CountsOverTheRoutinesBlocks) {
    RTN rtn = RTN_Alloc();
    EXPECT_EQ(RTN_numIns(rtn), 0u);  // never fetched
    EXPECT_EQ(RTN_ByteSize(rtn), 0u);
    // nop; ret in one block, "mov eax, 1" (5 bytes) in a second one.
    static const UINT8 code[] = {0x90, 0xc3, 0xb8, 0x01, 0x00, 0x00, 0x00};
    const UINT8* position = code;
    BBL first = BBL_Alloc(), second = BBL_Alloc();
    for (BBL bbl : {first, first, second}) {
        INS ins = INS_Alloc();
        ASSERT_TRUE(ClientInt()->INS_InitOriginalIns(ins, position, 15, nullptr));
        INS_Append(ins, bbl);
    }
    RTN_bbl_head(rtn) = first;
    RTN_bbl_tail(rtn) = second;
    BBL_SetNext(first, second);
    BBL_SetPrev(second, first);
    EXPECT_EQ(RTN_numIns(rtn), 3u);
    EXPECT_EQ(RTN_ByteSize(rtn), 7u);
    // Leave the blocks as the routine's release expects them: gone.
    BBL_SetNext(first, BBL());
    BBL_SetPrev(second, BBL());
    BBL_Free(first);
    BBL_Free(second);
    RTN_bbl_head(rtn) = BBL();
    RTN_bbl_tail(rtn) = BBL();
    EXPECT_EQ(RTN_numIns(rtn), 0u);
    RTN_Free(rtn);
}
