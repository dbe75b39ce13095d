// A one-line progress bar for byte transfers, redrawn in place on standard output while a transfer
// runs: counters, bar, percentage, speed, time left, and the total time once finished.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/pkg/pb/format.h"
#include "internal/pkg/pb/pb_x.h"
#include "internal/pkg/pb/runecount.h"

namespace qor::pb {

// Receives each composed line instead of standard output.
using Callback = std::function<void(const std::string&)>;
// A byte sink to draw on instead of standard output.
using Writer = std::function<void(std::string_view)>;
// Where a bar reads the time; tests pin it.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class ProgressBar {
  public:
    explicit ProgressBar(int64_t total);
    // Stops and joins a refresher that is still running: the thread works on this object, so it
    // must not outlive it. No final line end is printed for a bar that was never finished.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Drawing characters from five parts: a text of exactly five code points, one each, or five
    // texts separated by NUL characters. In order BarStart, Current, CurrentN, Empty, BarEnd; any
    // other description leaves the bar unchanged.
    ProgressBar& Format(std::string_view format);
    ProgressBar& SetUnits(pb::Units units);
    ProgressBar& SetRefreshRate(std::chrono::nanoseconds rate);
    // The line is always exactly this wide.
    ProgressBar& SetWidth(int width);
    // The line is this wide at most, narrower when the terminal is.
    ProgressBar& SetMaxWidth(int width);
    // Texts drawn first and last on the line.
    ProgressBar& Prefix(std::string text);
    ProgressBar& Postfix(std::string text);
    // Begins timing; unless ManualUpdate, draws once and starts the refresher.
    ProgressBar& Start();

    // Count the bytes given (which are neither kept nor changed), so the bar can stand beside a
    // file as a second destination of a copy. They never fail and cost one atomic add.
    [[nodiscard]] Result<std::size_t> Write(std::span<const char> bytes) {
        current.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
        return bytes.size();
    }
    [[nodiscard]] Result<std::size_t> Read(std::span<const char> bytes) { return Write(bytes); }
    // Add n to the count; returns the new count.
    int64_t Add(int n) { return Add64(n); }
    int64_t Add64(int64_t n) { return current.fetch_add(n, std::memory_order_relaxed) + n; }
    // Sets the count (a transfer started over counts from 0 again).
    void Set64(int64_t n) { current.store(n, std::memory_order_relaxed); }

    // Refreshes once.
    void Update();
    // Stops the refresher and draws the final line; only the first call does anything.
    void Finish();
    // The last composed line, padding included.
    std::string String();
    // The width of the line to draw.
    int GetWidth();
    // The terminal's current number of columns.
    [[nodiscard]] Result<int> GetTerminalWidth() const;
    // Replaces the clock the bar reads the time from.
    void UseClock(Clock now);

    // Settings, as New makes them unless noted.
    std::atomic<int64_t> Total;  // 0 or less: unknown
    std::chrono::nanoseconds RefreshRate = std::chrono::milliseconds(200);
    bool ShowPercent = true;
    bool ShowCounters = true;
    bool ShowSpeed = false;
    bool ShowTimeLeft = true;
    bool ShowBar = true;
    bool ShowFinalTime = true;
    bool ShowElapsedTime = false;
    Writer Output;          // none: standard output
    pb::Callback Callback;  // receives each line instead of printing it
    bool NotPrint = false;  // print nothing to standard output
    pb::Units Units = kUnitsDefault;
    int Width = 0;            // wanted width of the line; 0: the terminal's
    bool ForceWidth = false;  // use Width exactly, whatever the terminal
    bool ManualUpdate = false;
    bool AutoStat = false;  // finish when the total is reached
    int UnitsWidth = 0;     // field width of plain numbers
    int TimeBoxWidth = 0;   // the time box is padded on its left up to this length
    std::string BarStart = "[";
    std::string BarEnd = "]";
    std::string Empty = "-";
    std::string Current = "=";
    std::string CurrentN = ">";
    bool AlwaysUpdate = false;

  private:
    void refresh();
    void drawLocked(int64_t total, int64_t count);
    bool isStopped() const { return finish.load(std::memory_order_acquire); }

    std::atomic<int64_t> current{0};
    std::atomic<int64_t> previous{0};
    std::once_flag finishOnce;
    std::atomic<bool> finish{false};  // the stop signal; set once by Finish
    std::mutex stopMu;                // with stopCv: lets the refresher sleep until the stop signal
    std::condition_variable stopCv;
    std::thread refresher;
    std::mutex mu;  // guards drawing and every field below
    bool isFinish = false;
    std::chrono::steady_clock::time_point startTime{};
    int64_t startValue = 0;
    std::chrono::steady_clock::time_point changeTime{};
    std::string prefix;
    std::string postfix;
    std::string lastPrint;
    Clock now;
};

// A bar with the defaults above and the drawing characters "[=>-]".
inline ProgressBar New64(int64_t total) {
    return ProgressBar(total);
}
inline ProgressBar New(int total) {
    return ProgressBar(total);
}

}  // namespace qor::pb
