// Following a log file as another process writes it: its last lines first, then every line as it is
// added, a whole line at a time, as text (never terminal controls). installing follows the process
// log of a running install with it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/pkg/file/file.h"

namespace qor::logs {

// The offset in text where its last n lines begin (a last line without a line end counts).
size_t lastLinesStart(std::string_view text, int n);

// Prints what a log gains, a whole line at a time (the logger ends every message with a line end, so
// a line printed in two pieces would show as two lines).
class LogFollower {
  public:
    // Opens the log and prints its last tailLines lines, as tail does; false when it cannot be read.
    bool Start(const std::string& path, int tailLines);
    // Waits at most timeout for the log to change, then shows what was added.
    void Follow(std::chrono::milliseconds timeout);
    // The writer has ended: shows the rest of the log, an unfinished last line included.
    void Finish();

  private:
    bool ReadNew(std::string& out);
    void Show(std::string_view text);

    file::Fd fd_;
    file::Fd notify_;
    off_t offset_ = 0;
    std::string part_;
    std::chrono::steady_clock::time_point partSince_;
};

}  // namespace qor::logs
