// Work in the temporary directory and the watcher's exit: the exit waits for the work in hand, and
// from then on nothing begins, so the directory is cleared while nobody writes into it. The state is
// the process's own, so each case runs in a child process of its own.
#include "internal/pkg/interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "internal/pkg/command/spawn.h"

namespace qor::interrupt {
namespace {

// Runs the case in a child process; it gives what went wrong, or nothing.
std::string InChild(const std::function<std::string()>& scenario) {
    int p[2];
    if (::pipe(p) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string wrong = scenario();
        (void)!::write(p[1], wrong.data(), wrong.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string wrong;
    char buf[256];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        wrong.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        wrong += " (the case's process did not end normally)";
    return wrong;
}

TEST(InterruptWork, TheExitWaitsForWorkInHandThenNothingBegins) {
    EXPECT_EQ(InChild([]() -> std::string {
                  if (!BeginWork())
                      return "no work began before the exit";
                  auto program = command::Spawn({"true"}, -1, -1);
                  if (!program)
                      return "true did not start: " + program.error().text;
                  std::atomic<bool> ended{false};
                  std::thread worker([&] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                      ended = true;
                      EndWork();
                      (void)command::Wait(*program);
                  });
                  const bool told = AwaitWorkForExit(std::chrono::seconds(60));
                  const bool waited = ended;
                  worker.join();
                  if (!waited || !told)
                      return "the exit did not wait for the work in hand";
                  if (BeginWork() || Work().Begun())
                      return "work began after the exit";
                  auto refused = command::Spawn({"true"}, -1, -1);
                  if (refused)
                      return "a program started after the exit";
                  if (refused.error().text != "exec true: Interrupted system call")
                      return "refused as: " + refused.error().text;
                  return "";
              }),
              "");
}

TEST(InterruptWork, TheWaitForWorkThatNeverEndsIsBounded) {
    EXPECT_EQ(InChild([]() -> std::string {
                  if (!BeginWork())
                      return "no work began";
                  // Returns although the work goes on, and says so.
                  if (AwaitWorkForExit(std::chrono::milliseconds(100)))
                      return "the work was told ended";
                  return BeginWork() ? "work began after the exit" : "";
              }),
              "");
}

TEST(InterruptWork, APendingSignalLetsNoWorkBegin) {
    EXPECT_EQ(InChild([]() -> std::string {
                  if (!Work().Begun())
                      return "no work began before the signal";
                  sigset_t term;
                  sigemptyset(&term);
                  sigaddset(&term, SIGTERM);
                  pthread_sigmask(SIG_BLOCK, &term, nullptr);
                  ::kill(::getpid(), SIGTERM);  // pending: nobody has taken it yet
                  if (!SignalCame())
                      return "the pending signal went unseen";
                  return BeginWork() ? "work began after the signal" : "";
              }),
              "");
}

}  // namespace
}  // namespace qor::interrupt
