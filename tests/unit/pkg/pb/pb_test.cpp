/*
 * Exercises ProgressBar end to end: the line it draws under many settings, the parts a format
 * string sets, counting through Write, Read, Add and Add64, and where drawn text goes (Output,
 * Callback, standard output or nowhere). Most tests pin time with FakeClock and use Quiet, so a
 * drawing happens only at Update or Finish and is read back with String. Settings are applied
 * before Start, and counts and clock moves come after it. The refresher tests leave ManualUpdate
 * off and watch a background thread draw into a Collector, waiting on its condition variable
 * rather than sleeping.
 */
#include "internal/pkg/pb/pb.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qor::pb {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using std::chrono::steady_clock;

// Time stands still unless a test moves it.
struct FakeClock {
    // Tests move time by adding to t; every reading through fn sees the new value at once.
    steady_clock::time_point t{std::chrono::hours(1000)};
    Clock fn() {
        // The lambda holds this, so the FakeClock must outlive any bar given this clock; each test
        // declares the clock before the bar so the bar is destroyed first.
        return [this] { return t; };
    }
};

// Returns s repeated n times; an n of zero or less gives an empty string.
std::string Rep(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A bar drawn only on request and printed nowhere, on a pinned clock.
void Quiet(ProgressBar& bar, FakeClock& clock) {
    bar.ManualUpdate = true;
    bar.NotPrint = true;
    // From here on every time the bar reads comes from clock, so elapsed times, speeds and times
    // left in the cases are exact.
    bar.UseClock(clock.fn());
}

// One drawing case: a bar of total units gets setup, is started, is driven by run, and its String
// must then equal want exactly, padding included.
struct DrawCase {
    const char* name;
    int64_t total;
    std::function<void(ProgressBar&)> setup;            // before Start
    std::function<void(ProgressBar&, FakeClock&)> run;  // after Start
    std::string want;
};

TEST(PbDraw, Lines) {
    const DrawCase cases[] = {
        {"80 columns, decimal units, speed and time left", 10'000'000,
         [](ProgressBar& b) {
             b.SetUnits(kUnitsBytesDec).SetWidth(80);
             b.ShowSpeed = true;
         },
         [](ProgressBar& b, FakeClock& c) {
             // 1 250 000 bytes over the one second moved below gives 12.50% done at 1.25 MB/s.
             b.Add64(1'250'000);
             c.t += 1s;
             b.Update();
         },
         // 800 ns a byte for the 8 750 000 bytes left: 7 s.
         " 1.25 MB / 10.00 MB [====>" + Rep("-", 28) + "]  12.50% 1.25 MB/s 00m07s"},
        {"full bar at the end, no head, final time", 1000, [](ProgressBar& b) { b.SetWidth(40); },
         [](ProgressBar& b, FakeClock& c) {
             // The 40 columns split as 13 for the counters, 2 for the ends, 8 for the percent and
             // 3 for the time, leaving 14 for the fill; at 100% no head is drawn.
             b.Add(1000);
             c.t += 5s;
             b.Finish();
         },
         " 1000 / 1000 [" + Rep("=", 14) + "] 100.00% 5s"},
        {"final time in the standard duration text", 100, [](ProgressBar& b) { b.SetWidth(0); },
         [](ProgressBar& b, FakeClock& c) {
             // With width 0 no bar is drawn, so two spaces separate the counters from the percent.
             b.Add(100);
             c.t += 65s;
             b.Finish();
         },
         " 100 / 100  100.00% 1m5s"},
        {"final time hidden", 100,
         [](ProgressBar& b) {
             b.SetWidth(0);
             b.ShowFinalTime = false;
         },
         [](ProgressBar& b, FakeClock& c) {
             b.Add(100);
             c.t += 65s;
             b.Finish();
         },
         " 100 / 100  100.00%"},
        {"time left counts down between changes, padded time box", 100,
         [](ProgressBar& b) {
             b.SetWidth(0);
             b.ShowPercent = false;
             b.TimeBoxWidth = 10;
         },
         [](ProgressBar& b, FakeClock& c) {
             b.Add(25);
             c.t += 10s;
             b.Update();  // 0.4 s a unit, 75 to go: 30 s
             c.t += 5s;
             // No units were added, yet 5 s later the time left reads 25 s: the estimate made at
             // the last change counts down with the clock. Three blanks in front bring the time
             // box up to TimeBoxWidth 10.
             b.Update();
         },
         " 25 / 100 " + Rep(" ", 3) + " 00m25s"},
        {"elapsed time box first, plain numbers with a field width", 100,
         [](ProgressBar& b) {
             b.SetWidth(0);
             b.ShowElapsedTime = true;
             b.ShowTimeLeft = false;
             b.UnitsWidth = 4;
         },
         [](ProgressBar& b, FakeClock& c) {
             b.Add(7);
             // 3661.9 s elapsed shows as 1h1m1s with part seconds dropped, and UnitsWidth 4 pads
             // both 7 and 100 on the left.
             c.t += 3661s + 900ms;
             b.Update();
         },
         " 1h1m1s     7 /  100    7.00%"},
        {"bytes in powers of 1024 with speed", 4096,
         [](ProgressBar& b) {
             b.SetUnits(kUnitsBytes).SetWidth(0);
             b.ShowSpeed = true;
             b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock& c) {
             // 2048 bytes in 2 s is 1.00 KiB/s, and half of 4096 gives 50.00%.
             b.Add(2048);
             c.t += 2s;
             b.Update();
         },
         " 2.00 KiB / 4.00 KiB   50.00% 1.00 KiB/s"},
        {"parts of several characters and columns", 100,
         [](ProgressBar& b) {
             // Separated by \0, each part may be several characters. Of 40 columns the ends take
             // 4, leaving 36; half is 18, drawn as 17 fills and the head, and the 18 empty columns
             // take 9 copies of the two-column "..".
             b.Format("<<\0#\0@\0..\0>>"sv).SetWidth(40);
             b.ShowCounters = b.ShowPercent = b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(50);
             b.Update();
         },
         "<<" + Rep("#", 17) + "@" + Rep("..", 9) + ">>"},
        {"a wide fill is counted in columns", 100,
         [](ProgressBar& b) {
             // ＝ takes two columns: the expected line is 29 columns (ends 2, six fills 12, head 1,
             // empty 14), and one trailing blank brings it to 30.
             b.Format("[＝>-]").SetWidth(30);
             b.ShowCounters = b.ShowPercent = b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(50);
             b.Update();
         },
         "[" + Rep("＝", 6) + ">" + Rep("-", 14) + "] "},
        {"a head wider than the done part", 100,
         [](ProgressBar& b) {
             // 10% of the 10 inner columns is one, yet the three-column head is drawn whole and
             // the empty part keeps 9 columns.
             b.Format("[\0=\0>>>\0-\0]"sv).SetWidth(12);
             b.ShowCounters = b.ShowPercent = b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(10);
             b.Update();
         },
         "[>>>" + Rep("-", 9) + "]"},
        {"fill parts that take no columns draw nothing", 100,
         [](ProgressBar& b) {
             // Empty fill, head and empty parts add nothing, so everything after the two ends is
             // padding up to 10 columns.
             b.Format("[\0\0\0\0]"sv).SetWidth(10);
             b.ShowCounters = b.ShowPercent = b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(50);
             b.Update();
         },
         "[]" + Rep(" ", 8)},
        {"colour codes take no room in the bar", 100,
         [](ProgressBar& b) {
             // Only visible text counts toward the 40 columns: 11 for " 50 / 100 [", 20 for the
             // bar, 1 for "]" and 8 for the percent.
             b.SetWidth(40).Prefix("\033[31m").Postfix("\033[0m");
             b.ShowTimeLeft = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(50);
             b.Update();
         },
         "\033[31m 50 / 100 [=========>" + Rep("-", 10) + "]  50.00%\033[0m"},
        {"colour codes take no room in the padding", 100,
         [](ProgressBar& b) {
             // The visible text is 18 columns, so 22 blanks follow the postfix to reach 40.
             b.SetWidth(40).Prefix("\033[31m").Postfix("\033[0m");
             b.ShowTimeLeft = b.ShowBar = false;
         },
         [](ProgressBar& b, FakeClock&) {
             b.Add(50);
             b.Update();
         },
         "\033[31m 50 / 100   50.00%\033[0m" + Rep(" ", 22)},
        {"no room for the bar", 1000, [](ProgressBar& b) { b.SetWidth(12); },
         [](ProgressBar& b, FakeClock&) {
             // Counters and percent alone take 18 columns, more than 12, so the bar is dropped.
             b.Add(1);
             b.Update();
         },
         " 1 / 1000    0.10%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ProgressBar bar = New64(c.total);
        Quiet(bar, clock);
        c.setup(bar);
        bar.Start();
        c.run(bar, clock);
        EXPECT_EQ(bar.String(), c.want);
    }
}

TEST(PbDraw, UnknownTotalMovesOneMarkerLeftwards) {
    FakeClock clock;
    ProgressBar bar = New(0);
    Quiet(bar, clock);
    bar.SetWidth(30);
    bar.Start();
    // Start with a total of 0 turns off the percent, the time left and AutoStat.
    EXPECT_FALSE(bar.ShowPercent);
    EXPECT_FALSE(bar.ShowTimeLeft);
    EXPECT_FALSE(bar.AutoStat);

    // " n / ? " and the two ends leave 21 columns for the bar, 20 once n has two digits.
    const std::pair<int64_t, std::string> steps[] = {
        {0, " 0 / ? [" + Rep("-", 20) + "=]"},
        {1, " 1 / ? [" + Rep("-", 19) + "=] "},
        {5, " 6 / ? [" + Rep("-", 14) + "=" + Rep("-", 5) + "] "},
        {15, " 21 / ? [" + Rep("-", 18) + "=] "},  // 21 mod 20 is 1
    };
    for (const auto& [add, want] : steps) {
        // Counts add up across the steps, giving 0, 1, 6 and then 21, the numbers shown in the
        // expected lines.
        bar.Add64(add);
        bar.Update();
        EXPECT_EQ(bar.String(), want);
        // Whatever the count's digit length, the line measures 30 columns as counted by
        // escapeAwareRuneCountInString.
        EXPECT_EQ(escapeAwareRuneCountInString(bar.String()), 30);
    }
}

TEST(PbFormatParts, OnlyFivePartsChangeTheBar) {
    // A format of exactly five code points gives one part each; otherwise \0 splits it, and only a
    // split into five parts is used. Any other count keeps the default [=>-] parts.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"[=>-]"sv, {"[", "=", ">", "-", "]"}},       {"(*).)"sv, {"(", "*", ")", ".", ")"}},
        {"【█▶░】"sv, {"【", "█", "▶", "░", "】"}},   {"<<\0##\0>\0..\0>>"sv, {"<<", "##", ">", "..", ">>"}},
        {"[=>]"sv, {"[", "=", ">", "-", "]"}},         // four: unchanged
        {"[=>--]"sv, {"[", "=", ">", "-", "]"}},       // six: unchanged
        {"a\0b\0c\0d"sv, {"[", "=", ">", "-", "]"}},   // four parts: unchanged
        {"a\0b\0c"sv, {"a", "\0"s, "b", "\0"s, "c"}},  // five code points win over separators
    };
    for (const auto& [format, want] : cases) {
        ProgressBar bar = New(1);
        bar.Format(format);
        // The parts in order: start, fill, head, empty and end.
        EXPECT_EQ((std::vector<std::string>{bar.BarStart, bar.Current, bar.CurrentN, bar.Empty, bar.BarEnd}),
                  want)
            << format;
    }
}

TEST(PbBar, DefaultsAndSetters) {
    // New64 takes totals past 32 bits, and 2^40 is stored unchanged.
    ProgressBar bar = New64(int64_t{1} << 40);
    EXPECT_EQ(bar.Total.load(), int64_t{1} << 40);
    EXPECT_EQ(bar.RefreshRate, 200ms);
    EXPECT_TRUE(bar.ShowPercent && bar.ShowCounters && bar.ShowTimeLeft && bar.ShowBar && bar.ShowFinalTime);
    EXPECT_FALSE(bar.ShowSpeed || bar.ShowElapsedTime || bar.NotPrint || bar.ForceWidth || bar.ManualUpdate ||
                 bar.AutoStat || bar.AlwaysUpdate);
    EXPECT_FALSE(bar.Output || bar.Callback);
    EXPECT_EQ(bar.Units, kUnitsDefault);
    EXPECT_EQ(bar.Width, 0);
    // Nothing has been drawn before Start, so String is empty.
    EXPECT_EQ(bar.String(), "");

    // Setters return the bar, so they chain; SetWidth also sets ForceWidth.
    bar.SetUnits(kUnitsBytesDec).SetRefreshRate(10ms).SetWidth(80);
    EXPECT_EQ(bar.Units, 2);
    EXPECT_EQ(bar.RefreshRate, 10ms);
    EXPECT_TRUE(bar.ForceWidth);
    EXPECT_EQ(bar.GetWidth(), 80);
    // SetMaxWidth clears ForceWidth and stores 70 in Width.
    bar.SetMaxWidth(70);
    EXPECT_FALSE(bar.ForceWidth);
    EXPECT_EQ(bar.Width, 70);
}

TEST(PbBar, CountsWithoutTouchingTheBytes) {
    ProgressBar bar = New(10);
    const std::string chunk = "hello";
    // Write and Read return the length they are given and add it to the count.
    EXPECT_EQ(bar.Write(chunk).value(), 5u);
    EXPECT_EQ(bar.Read(std::span<const char>(chunk.data(), 3)).value(), 3u);
    EXPECT_EQ(bar.Write({}).value(), 0u);
    // Add and Add64 return the new count: 5 + 3 + 0 + 2 is 10, and a step of -4 then leaves 6.
    EXPECT_EQ(bar.Add(2), 10);
    EXPECT_EQ(bar.Add64(-4), 6);
    EXPECT_EQ(chunk, "hello");
}

// Without a terminal and without a forced width there is no bar and no padding; the boxes stay.
TEST(PbBar, UnknownTerminalWidthDrawsBoxesOnly) {
    // Runs only without a terminal; terminalWidth returning a value means one is attached.
    if (terminalWidth())
        GTEST_SKIP() << "this process has a terminal";
    FakeClock clock;
    ProgressBar bar = New(100);
    Quiet(bar, clock);
    bar.SetMaxWidth(80);
    bar.ShowTimeLeft = false;
    bar.Start();
    bar.Add(50);
    bar.Update();
    // With no terminal, SetMaxWidth(80) still leaves a width of 0, so no bar is drawn.
    EXPECT_EQ(bar.GetWidth(), 0);
    EXPECT_EQ(bar.String(), " 50 / 100   50.00%");
    EXPECT_EQ(bar.GetTerminalWidth().error().text, "Not Supported");
}

TEST(PbBar, FinishRunsOnceAndLaterDrawingsPrintNothing) {
    FakeClock clock;
    std::string out;
    std::vector<std::string> lines;
    ProgressBar bar = New(100);
    Quiet(bar, clock);
    bar.SetWidth(50);
    bar.Output = [&](std::string_view s) { out += s; };
    bar.Callback = [&](const std::string& s) { lines.push_back(s); };  // Output comes first
    bar.Start();
    bar.Add(40);
    bar.Update();
    const std::string running = bar.String();
    bar.Add(60);
    clock.t += 2s;
    bar.Finish();
    const std::string final = bar.String();
    EXPECT_EQ(final, " 100 / 100 [" + Rep("=", 26) + "] 100.00% 2s");
    // Each drawing is written as \r followed by the line, and the final one adds \n to end the
    // row.
    EXPECT_EQ(out, "\r" + running + "\r" + final + "\n");

    clock.t += 10s;
    // A second Finish and a later Update write nothing more, yet String still draws from the
    // clock: 12 s have passed, and the extra digit of "12s" takes one column from the bar, cutting
    // 26 fills to 25.
    bar.Finish();
    bar.Update();
    EXPECT_EQ(out, "\r" + running + "\r" + final + "\n");
    // With Output set, Callback is not called at all.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(bar.String(), " 100 / 100 [" + Rep("=", 25) + "] 100.00% 12s");
}

TEST(PbBar, CallbackGetsLinesWithoutCarriageReturn) {
    FakeClock clock;
    std::vector<std::string> lines;
    ProgressBar bar = New(100);
    Quiet(bar, clock);
    bar.SetWidth(0);
    bar.Callback = [&](const std::string& s) { lines.push_back(s); };
    bar.Start();
    bar.Add(1);
    bar.Update();
    bar.Finish();
    // Callback receives each line bare, with no \r or \n; Finish adds the time taken, 0s because
    // the clock never moved.
    EXPECT_EQ(lines, (std::vector<std::string>{" 1 / 100    1.00%", " 1 / 100    1.00% 0s"}));
}

// Runs fn with standard output sent to a memory file; returns what was written.
std::string CaptureStdout(const std::function<void()>& fn) {
    // Flushing first keeps text already buffered for the real standard output out of the memory
    // file.
    std::fflush(stdout);
    int mem = ::memfd_create("stdout", MFD_CLOEXEC);
    // saved keeps the real standard output so it can be put back after fn.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(mem, STDOUT_FILENO);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // pread reads from offset 0 without moving the file position, which the writes left at the
    // end.
    for (off_t off = 0; (n = ::pread(mem, buf, sizeof buf, off)) > 0; off += n)
        out.append(buf, size_t(n));
    ::close(mem);
    return out;
}

TEST(PbBar, StandardOutput) {
    FakeClock clock;
    std::string line, wrapped;
    const std::string out = CaptureStdout([&] {
        ProgressBar bar = New(100);
        bar.ManualUpdate = true;
        bar.UseClock(clock.fn());
        bar.ShowTimeLeft = false;
        bar.Format("[＝>-]").SetWidth(30);  // more bytes than columns, still one row
        bar.Start();
        bar.Add(50);
        bar.Update();
        line = bar.String();
        bar.SetWidth(10);  // the boxes alone are wider: the line wraps
        bar.Update();
        wrapped = bar.String();
        bar.Finish();
    });
    // ＝ is two columns wide: 10 + 1 + 4 + 1 + 5 + 1 + 8 makes 30.
    EXPECT_EQ(line, " 50 / 100 [＝＝>-----]  50.00%");
    EXPECT_EQ(wrapped, " 50 / 100   50.00%");
    // Blanks clear the two rows of a wrapped line: twice the terminal's width (0 without one).
    const int term = terminalWidth().value_or(0);
    const auto blanks = [&](int len) { return std::string(std::max(0, 2 * term - len), ' '); };
    // Each drawing after the first begins with \033[1A, one row up, and then \r; the blanks follow
    // the line, counted from 18 columns for the wrapped line and from 21 once " 0s" is added.
    EXPECT_EQ(out, "\r" + line + "\033[1A\r" + wrapped + blanks(18) + "\033[1A\r" + wrapped + " 0s" +
                       blanks(21) + "\n");

    // NotPrint keeps standard output clean, final line end included.
    const std::string none = CaptureStdout([&] {
        ProgressBar bar = New(100);
        bar.NotPrint = true;
        bar.ManualUpdate = true;
        bar.Start();
        bar.Update();
        bar.Finish();
    });
    EXPECT_EQ(none, "");
}

// Collects what a running bar draws, for the tests of the refresher thread.
struct Collector {
    // mu guards out, and every Add wakes the waiters so WaitFor rechecks at once.
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    void Add(std::string_view s) {
        std::lock_guard lock(mu);
        out += s;
        cv.notify_all();
    }
    bool WaitFor(std::string_view text) {
        std::unique_lock lock(mu);
        // Returns false if text has not appeared within 30 s, so a stuck refresher fails the test
        // instead of hanging it.
        return cv.wait_for(lock, 30s, [&] { return out.find(text) != std::string::npos; });
    }
};

TEST(PbRefresher, RedrawsUntilFinished) {
    Collector col;
    ProgressBar bar = New(100);
    // ManualUpdate stays off, so after Start the bar redraws itself every 1 ms on its own thread.
    bar.SetRefreshRate(1ms).SetWidth(0);
    bar.ShowTimeLeft = false;
    bar.Output = [&](std::string_view s) { col.Add(s); };
    bar.Start();
    // The refresher draws even before any count changes.
    EXPECT_TRUE(col.WaitFor("\r 0 / 100    0.00%"));
    char chunk[42] = {};
    // Writing the 42-byte array adds 42 to the count, which WaitFor then sees as 42.00%.
    ASSERT_TRUE(bar.Write(chunk));
    EXPECT_TRUE(col.WaitFor("\r 42 / 100   42.00%"));
    bar.Finish();
    std::string after;
    {
        std::lock_guard lock(col.mu);
        after = col.out;
    }
    // The final line carries the time taken, whatever it was, and ends the row.
    const std::string last = after.substr(after.rfind('\r'));
    EXPECT_TRUE(last.starts_with("\r 42 / 100   42.00% ") && last.ends_with("s\n")) << after;
    bar.Update();  // nothing is drawn once finished, and the refresher is gone
    std::lock_guard lock(col.mu);
    EXPECT_EQ(col.out, after);
}

TEST(PbRefresher, AutoStatFinishesOnItsOwnThread) {
    Collector col;
    ProgressBar bar = New(100);
    bar.SetRefreshRate(1ms).SetWidth(0);
    // With AutoStat on, reaching the total finishes the bar from the refresher thread, and no
    // Finish call is made here.
    bar.AutoStat = true;
    bar.Output = [&](std::string_view s) { col.Add(s); };
    bar.Start();
    bar.Add(100);
    // A line end appears only with the final drawing.
    EXPECT_TRUE(col.WaitFor("\n"));
    std::lock_guard lock(col.mu);
    const std::string last = col.out.substr(col.out.rfind('\r'));
    EXPECT_TRUE(last.starts_with("\r 100 / 100  100.00% ") && last.ends_with("s\n")) << col.out;
}

TEST(PbRefresher, AnUnfinishedBarStopsWithItsOwner) {
    Collector col;
    {
        ProgressBar bar = New(100);
        bar.SetRefreshRate(1ms).SetWidth(0);
        bar.Output = [&](std::string_view s) { col.Add(s); };
        bar.Start();
        bar.Start();  // a second start keeps the one refresher
        bar.Add(3);
        // Waiting for " 3 / 100" makes sure the refresher has drawn before the bar goes out of
        // scope.
        EXPECT_TRUE(col.WaitFor(" 3 / 100"));
    }
    std::lock_guard lock(col.mu);
    // The bar was destroyed unfinished: its refresher stopped without writing a final line end.
    EXPECT_FALSE(col.out.ends_with("\n"));
}

}  // namespace
}  // namespace qor::pb
