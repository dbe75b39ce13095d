// Runs the built qor-pkg as a user would: arguments, stdin, environment, as root or nobody, with no
// controlling terminal or under a pseudo-terminal of a chosen size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::test {

struct RunOptions {
    std::vector<std::string> args;           // after the program name
    std::string input;                       // written to stdin, then closed
    std::vector<std::string> env;            // extra KEY=VALUE entries
    bool asNobody = false;                   // drop to nobody:nogroup with a reset environment
    bool withTerminal = false;               // a pseudo-terminal as controlling terminal and stdout
    unsigned short columns = 80, rows = 24;  // its size
    unsigned mask = 022;                     // the calling shell's creation mask
    std::string program;                     // defaults to the built qor-pkg
};

struct RunResult {
    std::string out;  // standard output (with a terminal: everything the terminal showed)
    std::string err;
    int status = -1;  // exit status, or 128 + signal when killed
};

// A started process whose output is collected while it runs.
class Process {
  public:
    explicit Process(RunOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig) const;
    // Waits until standard output holds the text; false on time-out or when the process ended without it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(90));
    std::string Output();

  private:
    void Collect(int fd, std::string* sink);

    pid_t pid_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    int open_streams_ = 0;
    std::vector<std::thread> readers_;
    bool waited_ = false;
    RunResult result_;
};

RunResult RunTool(RunOptions options);
RunResult RunTool(std::vector<std::string> args);

// The built tool, copied once per process where every user can run it.
const std::string& ToolPath();

// Where the test binary comes from: the source tree, and the tool and the local package center of its
// build. Only run.cpp is compiled with these places, so no other test object depends on where the
// tree lies and the compiler cache serves them to a clone anywhere (cmake/Ccache.cmake).
const char* SourceDir();
const char* BuiltTool();
const char* BuiltCenter();

// Small file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
unsigned FileMode(const std::string& path);  // permission bits, 0 when missing
bool PathExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);  // sorted names

}  // namespace qor::test
