// The section record: defaults, containment, state sequences and data readers.
#include <functional>

#include "records_test_util.h"

// A fresh record starts with all-ones size, address and offset, an invalid state and no image or
// routines. Init stores the size cut to 32 bits, so (1<<32)+16 reads back as 16, and moves the
// state to RAW_I.
TEST(SectionRecord, DefaultsAndInit) {
    SEC sec = SEC_Alloc();
    EXPECT_TRUE(SEC_allocated(sec));
    EXPECT_EQ(SEC_size_i(sec), 0xffffffffu);
    EXPECT_EQ(SEC_vaddr_i(sec), ~ADDRINT(0));
    EXPECT_EQ(SEC_offset_i(sec), ~UINT64(0));
    EXPECT_EQ(SEC_state(sec), SEC_STATE_INVALID);
    EXPECT_EQ(SEC_img(sec), IMG_Invalid());
    EXPECT_EQ(SEC_rtn_head(sec), RTN_Invalid());
    EXPECT_EQ(SEC_NumRtn(sec), 0u);
    SEC_InitOriginalSec(sec, ".data", 7, 0x2000, 0x300, (1ull << 32) + 16, nullptr, 8, true, false, nullptr);
    EXPECT_EQ(SEC_size_i(sec), 16u);
    EXPECT_EQ(SEC_state(sec), SEC_STATE_RAW_I);
    EXPECT_EQ(SEC_index_i(sec), 7u);
    EXPECT_EQ(SEC_alignment(sec), 8u);
    EXPECT_TRUE(SEC_mapped(sec));
    EXPECT_FALSE(SEC_on_disk(sec));
    EXPECT_EQ(*SEC_name(sec), ".data");
}

// Every case uses a section at 0x1000 of 0x100 bytes. SEC_ContainsIaddr accepts 0x1000 to 0x10ff.
// The end-inclusive form also accepts 0x1100, one past the end. Neither form accepts 0xfff, nor
// any address of an unmapped section.
TEST(SectionRecord, Containment) {
    struct Case {
        bool mapped;
        ADDRINT address;
        bool contains, containsEndInclusive;
    };
    const Case cases[] = {
        {true, 0x1000, true, true},   {true, 0x10ff, true, true},  {true, 0x1100, false, true},
        {true, 0xfff, false, false},  {false, 0x1000, false, false}, {false, 0x1100, false, false},
    };
    for (const Case& c : cases) {
        // The address is printed in hex, so a failing row can be matched to its table entry.
        SCOPED_TRACE(testing::Message() << (c.mapped ? "mapped " : "unmapped ") << std::hex << c.address);
        SEC sec = SEC_Alloc();
        SEC_InitOriginalSec(sec, "s", 1, 0x1000, 0, 0x100, nullptr, 1, c.mapped, false, nullptr);
        EXPECT_EQ(SEC_ContainsIaddr(sec, c.address), c.contains);
        EXPECT_EQ(SEC_ContainsIaddrEndInclusive(sec, c.address), c.containsEndInclusive);
    }
}

// State changes: a section of the given kind in state `from` is moved to `to`.
struct StateCase {
    // legal tells whether SEC_StateSet must accept the change or the process must exit with code
    // 2.
    SEC_TYPE type;
    bool cooked;
    SEC_STATE from, to;
    bool legal;
};

namespace {
// Init leaves the section in RAW_I. The setters then overwrite type, cooked flag and state
// directly, so a case can start from any state, even one init never produces, without passing
// SEC_StateSet's checks.
SEC SectionInState(SEC_TYPE type, bool cooked, SEC_STATE state) {
    SEC sec = SEC_Alloc();
    SEC_InitOriginalSec(sec, ".x", 1, 0x1000, 0, 0x10, nullptr, 1, true, true, nullptr);
    SEC_type_Set(sec, type);
    SEC_cooked_Set(sec, cooked);
    SEC_state_Set(sec, state);
    return sec;
}
}  // namespace

TEST(SectionRecordDeathTest, StateSequences) {
    // Each legal row moves one step along its kind's sequence. Executable sections run RAW_I,
    // CHUNKED_I, DISASSEMBLED, CHUNKED_O, RAW_O. Cooked REGSYM sections run RAW_I, COOKED, RAW_O.
    // Data sections step from RAW_I through CHUNKED_I to CHUNKED_O. The illegal rows skip a step,
    // stay put, go back, or start outside the sequence.
    const StateCase cases[] = {
        {SEC_TYPE_EXEC, false, SEC_STATE_INVALID, SEC_STATE_RAW_I, true},
        {SEC_TYPE_EXEC, false, SEC_STATE_RAW_I, SEC_STATE_CHUNKED_I, true},
        {SEC_TYPE_EXEC, false, SEC_STATE_CHUNKED_I, SEC_STATE_DISASSEMBLED, true},
        {SEC_TYPE_EXEC, false, SEC_STATE_DISASSEMBLED, SEC_STATE_CHUNKED_O, true},
        {SEC_TYPE_EXEC, false, SEC_STATE_CHUNKED_O, SEC_STATE_RAW_O, true},
        {SEC_TYPE_EXEC, false, SEC_STATE_RAW_I, SEC_STATE_DISASSEMBLED, false},
        {SEC_TYPE_EXEC, true, SEC_STATE_RAW_I, SEC_STATE_COOKED, false},  // the executable sequence wins
        {SEC_TYPE_REGSYM, true, SEC_STATE_RAW_I, SEC_STATE_COOKED, true},
        {SEC_TYPE_REGSYM, true, SEC_STATE_COOKED, SEC_STATE_RAW_O, true},
        {SEC_TYPE_REGSYM, true, SEC_STATE_RAW_I, SEC_STATE_CHUNKED_I, false},
        {SEC_TYPE_DATA, false, SEC_STATE_RAW_I, SEC_STATE_CHUNKED_I, true},
        {SEC_TYPE_DATA, false, SEC_STATE_CHUNKED_I, SEC_STATE_CHUNKED_O, true},
        {SEC_TYPE_DATA, false, SEC_STATE_RAW_I, SEC_STATE_COOKED, false},
        {SEC_TYPE_DATA, false, SEC_STATE_RAW_O, SEC_STATE_RAW_O, false},  // nothing follows the last state
        {SEC_TYPE_DATA, false, SEC_STATE_RAW_O, SEC_STATE_INVALID, false},
        {SEC_TYPE_EXEC, false, SEC_STATE_RAW_O, SEC_STATE_RAW_I, false},
        {SEC_TYPE_DATA, false, SEC_STATE_COOKED, SEC_STATE_RAW_O, false},  // a state outside the sequence
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.cooked ? " cooked " : " ") << c.from << " -> "
                                        << c.to);
        SEC sec = SectionInState(c.type, c.cooked, c.from);
        if (c.legal) {
            SEC_StateSet(sec, c.to);
            EXPECT_EQ(SEC_state(sec), c.to);
        } else {
            // The fatal text names the section as sec[handle,name]. The handle differs in the
            // child process, so it is matched as digits, while the rest is escaped.
            EXPECT_EXIT(SEC_StateSet(sec, c.to), testing::ExitedWithCode(2),
                        FatalIn("SEC_StateSet", "bad state change for sec[") + "[0-9]+" + Literal(",.x]\n"));
        }
    }
}

namespace {
// An image whose bytes are the given buffer, as the reader leaves it.
IMG ImageOver(UINT8* bytes, UINT64 size) {
    // The image keeps the caller's buffer, not a copy, so the buffer must outlive the image and
    // the sections read from it.
    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "bytes", bytes, size);
    return img;
}
}  // namespace

TEST(SectionRecord, DataReaders) {
    UINT8 bytes[32];
    // Byte k holds k+1. Reads are little-endian, so eight bytes at offset 12 are 0x0d to 0x14,
    // which read as 0x14131211100f0e0d.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<UINT8>(i + 1);
    SEC sec = MakeSection(ImageOver(bytes, 32), ".d", 0x4000, 32, true, bytes, 1);
    EXPECT_EQ(SEC_GetUnalignedIDataByOffsetUINT64(sec, 12), 0x14131211100f0e0dull);
    EXPECT_EQ(SEC_GetIDataByOffsetUINT64(sec, 8), 0x100f0e0d0c0b0a09ull);
    // Address 0x4018 is offset 24 from the section's 0x4000 start, which gives bytes 0x19 to 0x20.
    EXPECT_EQ(SEC_GetIDataUINT64(sec, 0x4018), 0x201f1e1d1c1b1a19ull);
    EXPECT_EQ(SEC_GetIDataByOffsetUINT32(sec, 4), 0x08070605u);
    EXPECT_EQ(SEC_GetIDataINT32(sec, 0x4004), 0x08070605);
    // The buffer is changed after the section was made, and the read sees the change. f0 ff ff ff
    // read little-endian is 0xfffffff0, which is -16 as a signed value.
    bytes[28] = 0xf0;
    bytes[29] = 0xff;
    bytes[30] = 0xff;
    bytes[31] = 0xff;
    EXPECT_EQ(SEC_GetUnalignedIDataByOffsetINT32(sec, 28), -16);
}

TEST(SectionRecordDeathTest, DataReaderMisuse) {
    // The buffer has 48 bytes but the image is told 32. pastImage's bytes start at 16, so its
    // reads stay inside the array yet run past the image's end.
    static UINT8 bytes[48];
    const IMG img = ImageOver(bytes, 32);
    SEC sec = MakeSection(img, ".d", 0x4000, 32, true, bytes, 1);
    // The cooked case passes offset 1<<30 and still expects the state message, so the state check
    // comes before any bounds check.
    SEC cooked = SectionInState(SEC_TYPE_REGSYM, true, SEC_STATE_COOKED);
    // With no data pointer, the section is marked as not on disk and has no bytes to read.
    SEC noBytes = MakeSection(img, ".bss", 0x5000, 32, true, nullptr, 2);
    // A section whose bytes would run past its image's bytes.
    SEC pastImage = MakeSection(img, ".p", 0x6000, 32, true, bytes + 16, 3);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    // Worked bounds: 12 % 8 is 4, so the aligned read refuses it. 28+8 is 36 and 30+4 is 34, both
    // over the 32-byte size. pastImage at 20 ends at 16+20+8, which is 44, past the image's 32
    // bytes, while 20+8 is 28 and stays within the section.
    const Case cases[] = {
        {"aligned 64-bit at 12", [&] { SEC_GetIDataByOffsetUINT64(sec, 12); }, "assertion failed: (offset % 8) == 0\n"},
        {"64-bit past the end", [&] { SEC_GetUnalignedIDataByOffsetUINT64(sec, 32); },
         "assertion failed: offset < SEC_size_i(sec)\n"},
        {"64-bit address outside", [&] { SEC_GetIDataUINT64(sec, 0x4020); },
         "sec[.d] does not contain address 0x4020\n"},
        {"32-bit on a cooked table", [&] { SEC_GetIDataByOffsetUINT32(cooked, 1u << 30); },
         "assertion failed: SEC_state(sec) == SEC_STATE_RAW_I\n"},
        {"32-bit misaligned", [&] { SEC_GetIDataByOffsetUINT32(sec, 2); }, "assertion failed: offset % 4 == 0\n"},
        {"32-bit address outside", [&] { SEC_GetIDataINT32(sec, 0x3ffc); },
         "assertion failed: SEC_ContainsIaddr(sec,iaddr)\n"},
        // Values that would run past the section's end are refused as well.
        {"64-bit straddling the end", [&] { SEC_GetUnalignedIDataByOffsetUINT64(sec, 28); },
         "assertion failed: offset + 8 <= SEC_size_i(sec)\n"},
        {"32-bit straddling the end", [&] { SEC_GetUnalignedIDataByOffsetINT32(sec, 30); },
         "assertion failed: offset + 4 <= SEC_size_i(sec)\n"},
        {"section without bytes", [&] { SEC_GetUnalignedIDataByOffsetINT32(noBytes, 0); },
         "sec[.bss] has no bytes in its image\n"},
        {"bytes past the image's", [&] { SEC_GetUnalignedIDataByOffsetUINT64(pastImage, 20); },
         "sec[.p] has no bytes in its image\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handles differ in the death test's own process: they are matched as any number.
        std::string pattern = Literal(c.text);
        // Literal escapes the bracket, so the escaped prefix's length is the insertion point. That
        // turns "sec[.d]" into a pattern for "sec[<handle>,.d]". Texts without the prefix are left
        // unchanged.
        const std::string handle = Literal("sec[");
        if (pattern.compare(0, handle.size(), handle) == 0) pattern.insert(handle.size(), "[0-9]+,");
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(2), pattern);
    }
}

// Look-ups by name and by address both assert that the section is DISASSEMBLED. The state is then
// forced so that routines can be appended and found.
TEST(SectionRecordDeathTest, RoutineLookUpsNeedADisassembledSection) {
    SEC sec = SectionInState(SEC_TYPE_EXEC, false, SEC_STATE_RAW_I);
    EXPECT_EXIT(SEC_FindRtnByName(sec, "f"), testing::ExitedWithCode(2),
                FatalIn("SEC_FindRtnByName", "assertion failed: SEC_state(sec) == SEC_STATE_DISASSEMBLED\n"));
    EXPECT_EXIT(SEC_FindRtnByIaddr(sec, 0), testing::ExitedWithCode(2),
                Literal("assertion failed: SEC_state(sec) == SEC_STATE_DISASSEMBLED\n"));
    SEC_state_Set(sec, SEC_STATE_DISASSEMBLED);
    RTN a = RTN_Alloc(), b = RTN_Alloc();
    RTN_SetVaddr(a, 0x1000);
    RTN_SetName(a, "a");
    RTN_SetVaddr(b, 0x1010);
    RTN_SetName(b, "b");
    RTN_Append(a, sec);
    RTN_Append(b, sec);
    EXPECT_EQ(SEC_FindRtnByIaddr(sec, 0x1010), b);
    // 0x1004 lies between the two routines' start addresses and matches neither, because the
    // look-up compares start addresses only.
    EXPECT_EQ(SEC_FindRtnByIaddr(sec, 0x1004), RTN_Invalid());  // starts only
    EXPECT_EQ(SEC_FindRtnByName(sec, "a"), a);
    EXPECT_EQ(SEC_FindRtnByName(sec, "c"), RTN_Invalid());
    EXPECT_EQ(SEC_NumRtn(sec), 2u);
    SEC freed = SEC_Alloc();
    SEC_Free(freed);
    // Freeing a section a second time fails SEC_Free's allocated check.
    EXPECT_EXIT(SEC_Free(freed), testing::ExitedWithCode(2), FatalIn("SEC_Free", "assertion failed: SEC_allocated(sec)\n"));
}
