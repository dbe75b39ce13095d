// The unit binary runs as an ordinary user, outside the sandbox: every fixed place of the tool is
// moved below a temporary directory of this process's own (internal/pkg/paths/test_root.h), which
// is emptied at the start of every test and removed at the end. The machine's own paths are never
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/pkg/paths/test_root.h"
#include "tests/support/scratch.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Where the process's directory goes: TMPDIR when set; otherwise memory (/dev/shm) where the
// system offers it to every user, since a tree 30,000 levels deep that a test makes and removes
// takes a minute on a disk that discards what is freed, and a second in memory; /tmp last.
std::string TempBase() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        return tmp;
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 01777) == 01777 &&
        ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return "/tmp";
}

// The process's directory (mode 0700, from mkdtemp), removed when the process that made it ends;
// a forked child that ends normally leaves it to its parent.
class RunDir {
  public:
    RunDir() {
        std::string dir = TempBase() + "/qor-unit.XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror(("unit tests: mkdtemp " + dir).c_str());
            std::_Exit(2);
        }
        dir_ = dir;
    }
    ~RunDir() {
        std::error_code ec;
        if (::getpid() == owner_)
            fs::remove_all(dir_, ec);
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t owner_ = ::getpid();
};

const RunDir& Run() {
    static RunDir run;
    return run;
}

std::string Root() {
    return Run().dir() + "/root";
}

// Each test starts from a machine that has never seen the tool, with an empty scratch directory.
class FreshRoot : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        for (const std::string& dir : {Root(), ScratchDir()}) {
            std::error_code ec;
            fs::remove_all(dir, ec);
            fs::create_directories(dir, ec);
            if (ec) {
                std::fprintf(stderr, "unit tests: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
                std::_Exit(2);
            }
        }
    }
};

const bool kMoved = [] {
    paths::SetRootForTests(Root());
    testing::UnitTest::GetInstance()->listeners().Append(new FreshRoot);
    return true;
}();

}  // namespace

const std::string& ScratchDir() {
    static const std::string dir = Run().dir() + "/scratch";
    return dir;
}

}  // namespace qor::test
