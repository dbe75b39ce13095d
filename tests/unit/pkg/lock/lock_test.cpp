#include "internal/pkg/lock/lock.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/paths/paths.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/umask.h"

namespace qor::lock {
namespace {

// Takes the lock in a fresh process and reports how it went: 0 when taken, else the errno.
int ProbeInChild() {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto st = Lock();
        ::_exit(st ? 0 : (st.error().sys & 0xff));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that holds the lock until told to end. With execShell it takes the lock and then
// replaces itself by a shell, which must not inherit the lock.
class Holder {
  public:
    explicit Holder(bool execShell) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (!Lock())
                ::_exit(3);
            if (execShell) {
                ::dup2(ready[1], STDOUT_FILENO);
                ::dup2(release[0], STDIN_FILENO);
                // "ready" is written by the new program, so the exec is complete when it arrives.
                ::execl("/bin/sh", "sh", "-c", "echo ready; read x", static_cast<char*>(nullptr));
                ::_exit(4);
            }
            (void)::write(ready[1], "ready\n", 6);
            char c;
            (void)::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char buf[6];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = ::read(ready[0], buf + got, sizeof buf - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ::close(ready[0]);
        ready_ = got == sizeof buf;
    }
    ~Holder() { End(0); }

    bool ready() const { return ready_; }

    // Ends the holder: killed by sig, or asked to leave normally when sig is 0.
    void End(int sig) {
        if (pid_ <= 0)
            return;
        if (sig != 0)
            ::kill(pid_, sig);
        else
            (void)::write(release_, "\n", 1);
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

class LockTest : public testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(paths::Get().stateDir); }
    test::UmaskScope mask_{0};
};

TEST_F(LockTest, ASecondProcessFailsAtOnceUntilTheHolderEnds) {
    for (int sig : {0, SIGKILL}) {
        SCOPED_TRACE(sig == 0 ? "holder exits" : "holder killed");
        Holder holder(false);
        ASSERT_TRUE(holder.ready());
        EXPECT_EQ(ProbeInChild(), EWOULDBLOCK);
        holder.End(sig);
        EXPECT_EQ(ProbeInChild(), 0) << "the lock goes with its process";
        EXPECT_TRUE(test::PathExists(paths::Get().lockFile)) << "the file stays, yet is no lock by itself";
    }
    EXPECT_EQ(test::FileMode(paths::Get().lockFile), 0600u);
}

TEST_F(LockTest, AFailedProbeReportsTheSystemErrorAndKeepsNoDescriptor) {
    Holder holder(false);
    ASSERT_TRUE(holder.ready());
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        auto st = Lock();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().sys, EWOULDBLOCK);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(LockTest, AProgramStartedByTheHolderDoesNotInheritTheLock) {
    Holder holder(true);
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(ProbeInChild(), 0);
}

TEST_F(LockTest, MissingStateDirectoryIsAnError) {
    std::filesystem::remove_all(paths::Get().stateDir);
    auto st = Lock();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + paths::Get().lockFile + ": No such file or directory");
}

}  // namespace
}  // namespace qor::lock
