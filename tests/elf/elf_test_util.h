// Helpers of the ELF reader tests: a message sink that records, temporary files, fixtures.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "duz/messages.h"
#include "elf/elf_builder.h"
#include "image_model/img_open.h"
#include "image_model/img_internal.h"

// Records every message sent to the sink while it lives.
class SinkRecorder {
  public:
    SinkRecorder() {
        Messages().clear();
        DUZ_SetMessageSink([](const std::string& category, const std::string& text) {
            Messages().emplace_back(category, text);
        });
    }
    ~SinkRecorder() { DUZ_SetMessageSink(nullptr); }
    static std::vector<std::pair<std::string, std::string>>& Messages() {
        static std::vector<std::pair<std::string, std::string>> messages;
        return messages;
    }
    // Texts sent under the category.
    std::vector<std::string> Texts(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& [c, t] : Messages())
            if (c == category) out.push_back(t);
        return out;
    }
    bool Has(const std::string& category, const std::string& text) const {
        for (const auto& [c, t] : Messages())
            if (c == category && t == text) return true;
        return false;
    }
};

// A file in the test's temporary directory, removed at the end of the scope.
class TempElf {
  public:
    TempElf(const std::string& name, const std::vector<uint8_t>& bytes)
        : path_(::testing::TempDir() + "elf_test_" + std::to_string(::getpid()) + "_" + name) {
        EXPECT_TRUE(WriteFile(path_, bytes));
    }
    ~TempElf() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string Fixture(const std::string& name) { return std::string(ELF_FIXTURE_DIR) + "/" + name; }
inline bool FixtureExists(const std::string& name) { return ::access(Fixture(name).c_str(), R_OK) == 0; }

// Whether the process still maps the file at path.
inline bool IsMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    return false;
}

// The number of file descriptors the process has open.
inline size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Loads a file with ImgLoad (load offset and flags as given), without making it the open image.
// Destroy it with DropImage.
inline IMG LoadImage(const std::string& path, ADDRINT loadOffset = 0, UINT32 flags = 0) {
    return ImgLoad(path, nullptr, loadOffset, flags, nullptr, nullptr);
}
inline void DropImage(IMG img) {
    if (!IMG_Valid(img)) return;
    IMG_UnmapImage(img);
    IMG_Destroy(img);
}

inline SEC FindSec(IMG img, const std::string& name) { return IMG_FindSecByName(img, name); }
