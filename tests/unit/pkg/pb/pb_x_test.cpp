#include "internal/pkg/pb/pb_x.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/pkg/pb/pb.h"

namespace qor::pb {
namespace {

void Say(const std::string& s) {
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
}

// The child: takes the pseudo-terminal as its controlling terminal and standard output, runs the
// start-up probe and draws. Never returns into the test runner.
[[noreturn]] void Child(int slave) {
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
        ::_exit(3);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(slave, fd);
    if (slave > 2)
        ::close(slave);

    OpenTerminal();
    auto width = terminalWidth();
    Say("width=" + (width ? std::to_string(*width) : width.error().text) + "\n");

    const auto fixed = std::chrono::steady_clock::now();
    {
        ProgressBar bar = New(100);
        bar.ManualUpdate = true;
        bar.UseClock([fixed] { return fixed; });
        bar.SetMaxWidth(1000);
        bar.Start();
        bar.Add(50);
        bar.Finish();
        Say("max1000=" + std::to_string(bar.GetWidth()) + "\n");
        bar.SetMaxWidth(30);
        Say("max30=" + std::to_string(bar.GetWidth()) + "\n");
    }
    {
        ProgressBar bar = New(100);
        bar.ManualUpdate = true;
        bar.UseClock([fixed] { return fixed; });
        bar.ShowTimeLeft = false;
        bar.SetWidth(10);
        bar.Start();
        bar.Add(50);
        bar.Update();
    }
    ::_exit(0);
}

// A bar under a real terminal takes the terminal's width, and a wrapped line is cleared over two
// of the terminal's rows.
TEST(PbTerminal, BarFollowsTheTerminalWidth) {
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_col = 57;
    ws.ws_row = 20;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0) << errno;
    struct termios t {};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes exactly as written, no "\r\n"
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(master);
        Child(slave);
    }
    ::close(slave);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has gone and the terminal has no other user
        }
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;

    const std::string line =
        " 50 / 100 [" + std::string(16, '=') + ">" + std::string(17, '-') + "]  50.00% 0s";
    ASSERT_EQ(line.size(), 57u);
    const std::string wrapped = " 50 / 100   50.00%";
    EXPECT_EQ(out, "width=57\n\r" + line + "\nmax1000=57\nmax30=30\n\033[1A\r" + wrapped +
                       std::string(2 * 57 - wrapped.size(), ' '));
}

}  // namespace
}  // namespace qor::pb
