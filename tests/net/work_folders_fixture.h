// The work-folder tests' fixture: a fresh folder for each test, files made in it,
// and the package walk over a folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/work_folders.h"
#include "tests/temp_folder.h"

namespace pelmora::test {

class WorkFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        top_ = std::make_unique<TempFolder>("pelmora-wf-");
        ASSERT_FALSE(top_->Path().empty());
        root_ = std::filesystem::path(top_->Path());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        top_.reset();
    }
    std::filesystem::path File(const std::filesystem::path& rel, const std::string& text = "x") {
        const std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string FindPackage(const std::filesystem::path& folder) {
        std::string found;
        EnumerateFiles(
            folder.string(), [&](const std::string& p, bool isFolder) { return MatchPackageFile(p, isFolder, found); },
            true);
        return found;
    }

    std::unique_ptr<TempFolder> top_;
    std::filesystem::path root_;
};

// One spelling of a path for comparing: the system's separators, "." and ".."
// resolved (Windows takes "/" and "\" alike).
inline std::string Native(const std::filesystem::path& p) {
    return std::filesystem::path(p).make_preferred().lexically_normal().string();
}

}  // namespace pelmora::test
