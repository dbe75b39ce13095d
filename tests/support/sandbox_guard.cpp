// The sandboxed test binaries (system, end-to-end, soak) refuse to run outside the sandbox: what they
// test writes the machine's fixed paths, and tests must only ever see a throw-away copy of them.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string LinkOf(const char* path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const bool kInSandbox = [] {
    const char* flag = std::getenv("QOR_SANDBOX");
    // The sandbox names the process-id namespace it made for its command; only a process in it
    // (whose /proc is that namespace's own) is inside.
    const char* made = std::getenv("QOR_SANDBOX_PIDNS");
    const std::string mine = LinkOf("/proc/self/ns/pid");
    if (!flag || std::strcmp(flag, "1") != 0 || !made || mine.empty() || mine != made ||
        LinkOf("/proc/1/ns/pid") != mine || ::access("/etc/qor-pkg-test-sandbox", F_OK) != 0) {
        std::fprintf(stderr, "refusing to run outside the sandbox: use tests/support/sandbox or ctest\n");
        std::_Exit(2);
    }
    return true;
}();

}  // namespace

// Each test starts from a machine that has never seen the tool, also when several tests of one
// binary run in one sandbox (ctest gives every test a sandbox of its own anyway).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scratch.h"

namespace {

class FreshToolState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        std::error_code ec;
        for (const char* p : {"/var/lib/qor-pkg", "/temp", "/usr/share/qor-applications", "/etc/opt/qorvix",
                              "/etc/apt/qor_sources.list"}) {
            std::filesystem::remove_all(p, ec);
        }
        std::filesystem::remove_all(qor::test::ScratchDir(), ec);
        std::filesystem::create_directories(qor::test::ScratchDir(), ec);
    }
};

const bool kFreshState = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshToolState);
    return true;
}();

}  // namespace

const std::string& qor::test::ScratchDir() {
    static const std::string dir = "/tmp/qor-scratch";
    return dir;
}
