// Where a test keeps the files it makes itself: a directory no other user can change, empty at the
// start of every test. The unit binary keeps it below its own temporary directory; the sandboxed
// binaries in the sandbox's /tmp.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/umask.h"

namespace qor::test {

const std::string& ScratchDir();

// A test that works in a fresh directory below ScratchDir() (P(name) names a file there), with the
// creation mask 0, so modes read back as the code under test asked for them.
class FreshDirTest : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string P(const std::string& name) const { return dir_ + "/" + name; }

    const std::string dir_ = ScratchDir() + "/dir";
    UmaskScope mask_{0};
};

}  // namespace qor::test
