// The image record and its look-ups over sections and symbols.
#include "records_test_util.h"

// A fresh record is marked allocated. Its init address, gp, physical-to-virtual delta and
// text-segment size hold the all-ones value, its text segment is not valid, and all its counts are
// zero.
TEST(ImageRecord, FreshRecordDefaults) {
    IMG img = IMG_Alloc();
    EXPECT_TRUE(IMG_allocated(img));
    EXPECT_EQ(IMG_init(img), ~ADDRINT(0));
    EXPECT_EQ(IMG_gp(img), ~ADDRINT(0));
    EXPECT_EQ(phys_virt_delta(img), ~UINT64(0));
    EXPECT_FALSE(IMG_SEGMENT_Valid(IMG_text_segment(img)));
    EXPECT_EQ(IMG_text_segment(img).seg_vsize_i, ~UINT64(0));
    EXPECT_EQ(IMG_type(img), IMG_TYPE_INVALID);
    EXPECT_EQ(IMG_NumSec(img), 0u);
    EXPECT_EQ(IMG_NumRegsym(img), 0u);
    EXPECT_EQ(IMG_NumDynsym(img), 0u);
    EXPECT_EQ(IMG_num_regions(img), 0u);
    EXPECT_EQ(IMG_app(img), APP());
}

TEST(ImageRecord, InitKeepsLow32BitsOfSizeAndFreeReleasesWhatItOwns) {
    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "/x/libfoo.so", reinterpret_cast<void*>(0x1234), 4294967297ull);
    // 4294967297 is 2^32 + 1; only the low 32 bits are kept, giving 1.
    EXPECT_EQ(IMG_size_mapped(img), 1u);
    EXPECT_EQ(*IMG_name(img), "/x/libfoo.so");
    IMG_SEGMENT segs[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    IMG_SetDataSegments(img, segs, 2);
    IMG_REGION region = {"N/A", 0x400000, 0x400fff};
    IMG_SetRegions(img, &region, 1);
    // malloc'd, so the image's free path can release them. The loader info's own data buffer is
    // allocated too, to check that it is released with the info.
    IMG_converted_shdrs(img) = static_cast<Elf64_Shdr*>(malloc(sizeof(Elf64_Shdr) * 3));
    auto* info = static_cast<IMG_LOADER_INFO*>(malloc(sizeof(IMG_LOADER_INFO)));
    info->data = malloc(16);
    IMG_loader_info(img) = info;
    EXPECT_EQ(IMG_data_segments(img)[1].seg_vsize_i, 8u);
    IMG_Free(img);  // a leak or double free shows under the sanitizer build
    EXPECT_FALSE(IMG_allocated(img));
    EXPECT_EQ(IMG_name(img), nullptr);
    EXPECT_EQ(IMG_regions(img), nullptr);
    // A null loader info must be accepted without stopping.
    FreeImageLoaderInfo(nullptr);
}

TEST(ImageRecord, SectionLookUps) {
    IMG img = IMG_Alloc();
    SEC nul = MakeSection(img, "", 0, 0, false);
    SEC comment = MakeSection(img, ".comment", 0, 0x40, false);
    SEC text = MakeSection(img, ".text", 0x1000, 0x100);
    SEC text2 = MakeSection(img, ".text", 0x1100, 0x10);
    SEC_type_Set(text2, SEC_TYPE_EXEC);
    EXPECT_EQ(IMG_FindSecByName(img, ".text"), text);  // the earlier of two
    EXPECT_EQ(IMG_FindSecByName(img, ".tex"), SEC_Invalid());
    EXPECT_EQ(IMG_FindSecByName(img, ".text.hot"), SEC_Invalid());
    EXPECT_EQ(IMG_FindSecByName(img, ""), nul);
    EXPECT_EQ(IMG_FindSecByNameWithType(img, ".text", SEC_TYPE_EXEC), text2);
    EXPECT_EQ(IMG_FindSecByIaddr(img, 0), SEC_Invalid());  // unmapped sections hold nothing
    EXPECT_EQ(IMG_FindSecByIaddr(img, 0x10ff), text);
    EXPECT_EQ(IMG_FindSecByIaddr(img, 0x1100), text2);
    EXPECT_EQ(IMG_FindSecByIaddr(img, 0x1110), SEC_Invalid());
    EXPECT_EQ(IMG_FindSecByIaddrEndInclusive(img, 0x1100), text);
    EXPECT_EQ(IMG_FindSecByIaddrEndInclusive(img, 0x1110), text2);
    // All four sections count, including the unmapped .comment.
    EXPECT_EQ(IMG_NumSec(img), 4u);
    (void)comment;
}

// With one region, the stored low and high bounds apply inclusively. With two, either region
// matches inclusively and the gap at 0x3000 does not. With none, no address is inside, not even 0.
TEST(ImageRecord, AddressInImageByRegions) {
    struct Case {
        std::vector<IMG_REGION> regions;
        ADDRINT low, high;  // main region, used when there is exactly one
        ADDRINT address;
        bool inside;
    };
    const Case cases[] = {
        {{{"N/A", 0x400000, 0x400fff}}, 0x400000, 0x400fff, 0x400000, true},
        {{{"N/A", 0x400000, 0x400fff}}, 0x400000, 0x400fff, 0x400fff, true},
        {{{"N/A", 0x400000, 0x400fff}}, 0x400000, 0x400fff, 0x401000, false},
        {{{"N/A", 0x400000, 0x400fff}}, 0x400000, 0x400fff, 0x3fffff, false},
        {{{"N/A", 0x1000, 0x1fff}, {"N/A", 0x5000, 0x5fff}}, 0, 0, 0x1000, true},
        {{{"N/A", 0x1000, 0x1fff}, {"N/A", 0x5000, 0x5fff}}, 0, 0, 0x5fff, true},
        {{{"N/A", 0x1000, 0x1fff}, {"N/A", 0x5000, 0x5fff}}, 0, 0, 0x3000, false},
        {{}, 0, 0, 0, false},
        {{}, 0, 0, 0x1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.regions.size() << " regions, address " << std::hex << c.address);
        IMG img = IMG_Alloc();
        IMG_SetRegions(img, c.regions.data(), static_cast<UINT32>(c.regions.size()));
        IMG_low_address(img) = c.low;
        IMG_high_address(img) = c.high;
        EXPECT_EQ(IMG_IsAddressInImage(img, c.address), c.inside);
        // Freed per row so each row starts from its own record.
        IMG_Free(img);
    }
}

// Name search is exact, and with "main" listed twice it returns the first, the head.
TEST(ImageRecord, RegularSymbolByName) {
    IMG img = IMG_Alloc();
    for (const char* name : {"main", "main2", "main"}) {
        SYM sym = SYM_Alloc();
        SYM_Init(sym, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, name, 1, 0x10, 1, nullptr, true, true, 0);
        REGSYM_Append(sym, img);
    }
    EXPECT_EQ(IMG_FindRegsymByName(img, "main"), IMG_regsym_head(img));
    EXPECT_EQ(IMG_FindRegsymByName(img, "main2"), SYM_next(IMG_regsym_head(img)));
    EXPECT_EQ(IMG_FindRegsymByName(img, "mai"), SYM_Invalid());
    EXPECT_EQ(IMG_NumRegsym(img), 3u);
}

// Sections allocated in a row take consecutive handles, and the lookup expects index i at
// first_sec + i.
TEST(ImageRecord, SectionByOriginalIndex) {
    IMG img = IMG_Alloc();
    SEC first = SEC_Invalid();
    for (UINT32 i = 0; i < 3; ++i) {
        SEC sec = MakeSection(img, "s", 0, 0, false, nullptr, i);
        if (i == 0) first = IMG_first_sec(img) = sec;
    }
    EXPECT_EQ(IMG_FindSecByOriginalIndex(img, 0), first);
    EXPECT_EQ(IMG_FindSecByOriginalIndex(img, 2), SEC(first.index() + 2));
}

TEST(ImageRecordDeathTest, MisuseTexts) {
    IMG img = IMG_Alloc();
    SEC sec = MakeSection(img, "s", 0, 0, false, nullptr, 0);
    IMG_first_sec(img) = sec;
    // 1000 is refused outright, its hex 0x3e8 shown in the text.
    EXPECT_EXIT(IMG_FindSecByOriginalIndex(img, 1000), testing::ExitedWithCode(2),
                FatalIn("IMG_FindSecByOriginalIndex", "probably bogus sec index 0x3e8\n"));
    // 999 is not refused outright; the section at base + 999 is read and its stored index does not
    // match.
    EXPECT_EXIT(IMG_FindSecByOriginalIndex(img, 999), testing::ExitedWithCode(2),
                Literal("sec index mismatch for sec[" + std::to_string(sec.index() + 999) + "] 999\n"));
    // A fresh image has no first section, so the lookup stops on the validity assertion.
    EXPECT_EXIT(IMG_FindSecByOriginalIndex(IMG_Alloc(), 0), testing::ExitedWithCode(2),
                Literal("assertion failed: SEC_valid(fsec)\n"));
    EXPECT_EXIT(IMG_FindRegsymByOriginalIndex(img, 0x1000000), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_valid(fsym)\n"));
    EXPECT_EXIT(IMG_FindDynsymByOriginalIndex(img, 3), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_valid(fsym)\n"));
    IMG freed = IMG_Alloc();
    IMG_Free(freed);
    // A second free of the same image stops on the allocated assertion.
    EXPECT_EXIT(IMG_Free(freed), testing::ExitedWithCode(2), FatalIn("IMG_Free", "assertion failed: IMG_allocated(img)\n"));
}

// These indices return the invalid symbol rather than stopping, whereas 0x1000000 on an image
// without symbols stopped in MisuseTexts.
TEST(ImageRecord, SymbolIndexBeyondRangeGivesNothing) {
    EXPECT_EQ(IMG_FindRegsymByOriginalIndex(IMG_Alloc(), 0x1000001), SYM_Invalid());
    EXPECT_EQ(IMG_FindDynsymByOriginalIndex(IMG_Alloc(), 0xffffffff), SYM_Invalid());
}

// Symbols allocated in a row take consecutive handles, and both lists share the same base.
TEST(ImageRecord, SymbolByOriginalIndexWithBase) {
    IMG img = IMG_Alloc();
    SYM base = SYM_Invalid();
    for (UINT32 i = 0; i < 3; ++i) {
        SYM sym = SYM_Alloc();
        SYM_Init(sym, VAL_TYPE_NONE, false, SYM_IFUNC_TYPE_NONE, "", i, 0, 0, nullptr, false, true, 0);
        if (i == 0) base = sym;
    }
    IMG_first_regsym(img) = base;
    IMG_first_dynsym(img) = base;
    EXPECT_EQ(IMG_FindRegsymByOriginalIndex(img, 2), SYM(base.index() + 2));
    // With the stored index set to 7, the regular-symbol lookup stops on its assertion. The
    // dynamic lookup instead reports both numbers, 0x2 wanted and 0x7 stored.
    SYM_index_i(SYM(base.index() + 2)) = 7;
    EXPECT_EXIT(IMG_FindRegsymByOriginalIndex(img, 2), testing::ExitedWithCode(2),
                Literal("assertion failed: SYM_index_i(sym) == index\n"));
    EXPECT_EXIT(IMG_FindDynsymByOriginalIndex(img, 2), testing::ExitedWithCode(2),
                Literal("dynsym index missmatch 0x2 vs 0x7\n"));
}
