// Helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image_model/lists.h"
#include "support/fatal_text.h"

// Runs checks in a freshly started process (death tests re-execute the test program), so that
// the pools are as DUZ_Init leaves them; the test fails when checks record a failure there.
inline void ExitWithChecks(void (*checks)()) {
    checks();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}
#define IN_FRESH_PROCESS(checks) EXPECT_EXIT(ExitWithChecks(checks), ::testing::ExitedWithCode(0), "")

// A section of img with the given name, original address and size, appended to img.
inline SEC MakeSection(IMG img, const std::string& name, ADDRINT vaddr, UINT64 size, bool mapped = true,
                       const UINT8* data = nullptr, UINT32 index = 0) {
    SEC sec = SEC_Alloc();
    SEC_InitOriginalSec(sec, name, index, vaddr, 0, size, data, 1, mapped, data != nullptr, nullptr);
    SEC_Append(sec, img);
    return sec;
}
