// The decoder and the predicates on a table of encoded instructions; the byte limits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "duz/messages.h"
#include "ins_test_util.h"

namespace {

// Classes: b branch, u unconditional jump, d direct branch, c call, C direct call,
// i ip-relative operand, r return, f fall-through. The target is the direct target or the
// ip-relative operand's address.
struct Case {
    const char* bytes;
    const char* classes;
    ADDRINT target;
    const char* text;
    ADDRINT address = 0x401000;
};

const Case kCases[] = {
    {"eb fe", "bud", 0x401000, "jmp 0x401000"},
    {"e9 00 01 00 00", "bud", 0x401105, "jmp 0x401105"},
    {"f2 e9 00 00 00 00", "bud", 0x401006, "bnd jmp 0x401006"},
    {"ff e0", "bu", 0, "jmp rax"},
    {"3e ff e0", "bu", 0, "jmp rax"},  // notrack is not printed
    {"ff 25 10 00 00 00", "bui", 0x401016, "jmp qword ptr [rip + 0x10]"},
    {"ff 28", "bu", 0, "ljmp [rax]"},
    {"e8 00 00 00 00", "cC", 0x401005, "call 0x401005"},
    {"ff d0", "c", 0, "call rax"},
    {"ff 15 00 00 00 00", "ci", 0x401006, "call qword ptr [rip]"},
    {"ff 18", "c", 0, "lcall [rax]"},
    {"0f 84 01 00 00 00", "bdf", 0x401007, "je 0x401007"},
    {"74 fe", "bdf", 0x401000, "je 0x401000"},
    {"e2 fe", "bdf", 0x401000, "loop 0x401000"},
    {"e1 00", "bdf", 0x401002, "loope 0x401002"},
    {"e0 10", "bdf", 0x401012, "loopne 0x401012"},
    {"e3 10", "bdf", 0x401012, "jrcxz 0x401012"},
    {"67 e3 10", "bdf", 0x401013, "jecxz 0x401013"},
    {"c7 f8 10 00 00 00", "bdf", 0x401016, "xbegin 0x401016"},
    {"c3", "r", 0, "ret"},
    {"c2 08 00", "r", 0, "ret 8"},
    {"f2 c3", "r", 0, "bnd ret"},
    {"cb", "r", 0, "retf"},
    {"48 cb", "r", 0, "retfq"},
    {"f4", "", 0, "hlt"},
    {"0f 05", "", 0, "syscall"},
    {"0f 34", "", 0, "sysenter"},
    {"cd 80", "", 0, "int 0x80"},
    {"cc", "", 0, "int3"},
    {"f1", "", 0, "int1"},
    {"48 cf", "", 0, "iretq"},
    {"48 0f 07", "", 0, "sysret"},
    {"0f 0b", "f", 0, "ud2"},
    {"0f b9", "f", 0, "ud2b"},  // ud1,
    {"48 8d 35 47 3d 00 00", "if", 0x404d4e, "lea rsi, [rip + 0x3d47]"},
    // The trailing immediate counts in the size: the operand is after it.
    {"c7 05 10 00 00 00 2a 00 00 00", "if", 0x40101a, "mov dword ptr [rip + 0x10], 0x2a"},
    // An eip-based operand wraps at 2^32.
    {"67 8b 05 10 00 00 00", "if", 0x7, "mov eax, dword ptr [eip + 0x10]", 0x1fffffff0},
    {"f3 0f 1e fa", "f", 0, "endbr64"},
    {"90", "f", 0, "nop"},
    {"66 90", "f", 0, "nop"},
    {"0f 1f 44 00 00", "f", 0, "nop dword ptr [rax + rax]"},
    {"66 2e 0f 1f 84 00 00 00 00 00", "f", 0, "nop word ptr cs:[rax + rax]"},
    // 16-bit displacements: the target is address + size + displacement; the text is the
    // decoder's, which truncates the targets of jmp and call to 16 bits.
    {"66 e9 f8 ff", "bud", 0x400ffc, "jmp 0xffc"},
    {"66 e8 f8 ff", "cC", 0x400ffc, "call 0xffc"},
    {"66 0f 84 f8 ff", "bdf", 0x400ffd, "je 0x400ffd"},
    // With REX.W after 0x66 or 0x67 the decoder takes a 16-bit-wide operand for jmp rel32 and
    // truncates the target in its text.
    {"67 48 e9 10 00 00 00", "bud", 0x401017, "jmp 0x1017"},
    {"66 48 e9 f0 ff ff ff", "bud", 0x400ff7, "jmp 0xff7"},
    // Targets near 0 and beyond 2^64.
    {"e9 fb ff ff ff", "bud", 0, "jmp 0", 0},
    {"eb f0", "bud", 0xfffffffffffffff2, "jmp 0xfffffffffffffff2", 0},
    {"e8 00 00 00 00", "cC", 9, "call 9", 4},
    {"e8 00 00 00 00", "cC", 0xa, "call 0xa", 5},
    {"e9 00 00 00 00", "bud", 0x4, "jmp 4", 0xffffffffffffffff},
};

TEST(InsDecode, PredicatesTargetsAndText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        std::vector<UINT8> code = Bytes(c.bytes);
        const UINT8* p = code.data();
        INS ins = INS_Alloc();
        ASSERT_TRUE(ClientInt()->INS_InitOriginalIns(ins, p, static_cast<UINT32>(code.size()), nullptr));
        INS_SetAddress(ins, c.address);
        EXPECT_EQ(p, code.data() + code.size());
        EXPECT_EQ(INS_size(ins), code.size());
        EXPECT_EQ(INS_NextInsIaddr(ins), c.address + code.size());
        EXPECT_TRUE(INS_IsOriginal(ins));

        std::string classes;
        if (INS_IsBranch(ins)) classes += 'b';
        if (INS_IsUJmp(ins)) classes += 'u';
        if (INS_IsDirectBranch(ins)) classes += 'd';
        if (INS_IsCall(ins)) classes += 'c';
        if (INS_IsDirectCall(ins)) classes += 'C';
        if (INS_IsIpRelAddr(ins)) classes += 'i';
        if (INS_IsRet(ins)) classes += 'r';
        if (INS_HasFallThrough(ins)) classes += 'f';
        EXPECT_EQ(classes, c.classes);
        bool direct = classes.find_first_of("dC") != std::string::npos;
        EXPECT_EQ(INS_IsDirectControlFlow(ins), direct);
        if (direct) {
            EXPECT_EQ(INS_DirectControlFlowTargetIaddr(ins), c.target);
        }
        if (INS_IsIpRelAddr(ins)) {
            EXPECT_EQ(INS_IpRelTargetIaddr(ins), c.target);
        }

        EXPECT_EQ(INS_Disassemble(ins), c.text);
        EXPECT_EQ(INS_StringShort(ins), hexstr(c.address) + " " + c.text);
        INS_Free(ins);
    }
}

TEST(InsDecode, NothingDecodedIsNothing) {
    INS ins = INS_Alloc();
    EXPECT_FALSE(INS_IsOriginal(ins));
    EXPECT_FALSE(INS_HasFallThrough(ins));
    EXPECT_FALSE(INS_IsBranch(ins) || INS_IsCall(ins) || INS_IsRet(ins) || INS_IsDirectControlFlow(ins));
    EXPECT_EQ(INS_size(ins), 0u);
    INS_Free(ins);
}

// Byte counts: 0 means 15; nothing above 15 is read; an instruction longer than the count fails.
struct LimitCase {
    const char* bytes;
    UINT32 maxBytes;
    UINT32 size;  // 0: fails
};

std::string Repeat(const char* byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(byte) + " ";
    return s;
}

TEST(InsDecode, ByteLimits) {
    const std::string prefixes14 = Repeat("66", 14) + "90";
    const std::string prefixes15 = Repeat("66", 15) + "90";
    const LimitCase cases[] = {
        {"e8 00 00 00 00", 3, 0},
        {"e8 00 00 00 00", 4, 0},
        {"e8 00 00 00 00", 5, 5},
        {"e8 00 00 00 00", 0, 5},
        {prefixes14.c_str(), 0, 15},
        {prefixes14.c_str(), 15, 15},
        {prefixes14.c_str(), 14, 0},
        {prefixes14.c_str(), 0xffffffff, 15},
        {prefixes15.c_str(), 0, 0},
        {prefixes15.c_str(), 16, 0},
        {prefixes15.c_str(), 1000, 0},
        {"0f", 1, 0},
        {"ea 00 00 00 00 00 00", 0, 0},  // far jmp, call and into do not exist in 64-bit mode
        {"9a 00 00 00 00 00 00", 0, 0},
        {"ce", 0, 0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " max " + std::to_string(c.maxBytes));
        std::vector<UINT8> code = Bytes(c.bytes);
        code.resize(code.size() + 16, 0x90);  // the limit alone stops the decoder
        const UINT8* p = code.data();
        INS ins = INS_Alloc();
        bool ok = ClientInt()->INS_InitOriginalIns(ins, p, c.maxBytes, nullptr);
        EXPECT_EQ(ok, c.size != 0);
        EXPECT_EQ(p, code.data() + c.size);
        EXPECT_EQ(INS_size(ins), c.size);
        EXPECT_EQ(INS_IsOriginal(ins), ok);
        INS_Free(ins);
    }
}

// The decoder never touches a byte past the count: instructions end right before a page that
// cannot be read.
TEST(InsDecode, NeverReadsPastTheCount) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    UINT8* guard = static_cast<UINT8*>(mem) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    struct {
        std::string bytes;
        UINT32 maxBytes;
        bool ok;
    } cases[] = {
        {Repeat("66", 14) + "90", 0, true},
        {Repeat("66", 14) + "90", 15, true},
        {Repeat("66", 15), 15, false},
        {"48 8d 35 47 3d 00", 6, false},
        {"e8 00 00", 3, false},
        {"0f", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<UINT8> code = Bytes(c.bytes.c_str());
        UINT8* start = guard - code.size();
        std::memcpy(start, code.data(), code.size());
        const UINT8* p = start;
        INS ins = INS_Alloc();
        EXPECT_EQ(ClientInt()->INS_InitOriginalIns(ins, p, c.maxBytes, nullptr), c.ok);
        EXPECT_EQ(p, c.ok ? guard : start);
        INS_Free(ins);
    }
    munmap(mem, 2 * page);
}

}  // namespace
