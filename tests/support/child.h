// Runs a piece of a test in a forked child: the platform record is read once per process, so every
// case that needs a fresh read gets a process of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qor::test {

struct ChildResult {
    std::string out;     // what the child wrote to standard output
    std::string result;  // what the body returned
    int status = -1;
};

inline std::string DrainFd(int fd) {
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
}

inline ChildResult InChild(const std::function<std::string()>& body) {
    int out[2], res[2];
    if (::pipe(out) != 0 || ::pipe(res) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(res[0]);
        std::string r = body();
        ssize_t ignored = ::write(res[1], r.data(), r.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(res[1]);
    ChildResult c;
    c.out = DrainFd(out[0]);
    c.result = DrainFd(res[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return c;
}

}  // namespace qor::test
