#include "internal/pkg/pb/pb.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include <utf8proc.h>

#include "internal/pkg/file/file.h"
#include "internal/pkg/interrupt/interrupt.h"

namespace qor::pb {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr int64_t kSecond = 1'000'000'000;

int64_t Nanos(steady_clock::duration d) {
    return std::chrono::duration_cast<nanoseconds>(d).count();
}

// A long transfer at a slow rate can take its estimate past what 64 bits hold; it then stays at
// the largest value instead of wrapping into a negative time.
int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
    return r;
}
int64_t SaturatingSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::string Repeat(std::string_view part, int64_t times) {
    std::string out;
    if (times <= 0)
        return out;
    out.reserve(part.size() * static_cast<std::size_t>(times));
    for (int64_t i = 0; i < times; ++i)
        out.append(part);
    return out;
}

// How many copies of a part fill the given columns; a part that takes no columns fills nothing.
int64_t Fit(int64_t columns, std::string_view part) {
    const int w = escapeAwareRuneCountInString(part);
    if (w <= 0 || columns <= 0)
        return 0;
    return columns / w;
}

std::string Percent(double p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %6.02f%%", p);
    return buf;
}

// One write(2) per line, so a line never interleaves with other output.
void WriteOut(std::string_view s) {
    // Once the command is being interrupted its exit lines are the last words: a frame drawn between
    // them would tear them apart. Checked just before writing, since drawing a frame takes a while.
    if (interrupt::SignalCame())
        return;
    (void)file::WriteAll(STDOUT_FILENO, s, "");  // nothing to do about a closed or full output
}

// The text split into its code points; a byte that is not valid UTF-8 stands alone.
std::vector<std::string_view> CodePoints(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                                 static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (used <= 0)
            used = 1;
        out.push_back(s.substr(i, static_cast<std::size_t>(used)));
        i += static_cast<std::size_t>(used);
    }
    return out;
}

std::vector<std::string_view> SplitNul(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = s.find('\0');
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

ProgressBar::ProgressBar(int64_t total) : Total(total), now([] { return steady_clock::now(); }) {}

ProgressBar::~ProgressBar() {
    {
        std::lock_guard lock(stopMu);
        finish.store(true, std::memory_order_release);
    }
    stopCv.notify_all();
    if (refresher.joinable())
        refresher.join();
}

ProgressBar& ProgressBar::Format(std::string_view format) {
    std::vector<std::string_view> parts = CodePoints(format);
    if (parts.size() != 5)
        parts = SplitNul(format);
    if (parts.size() == 5) {
        BarStart = parts[0];
        Current = parts[1];
        CurrentN = parts[2];
        Empty = parts[3];
        BarEnd = parts[4];
    }
    return *this;
}

ProgressBar& ProgressBar::SetUnits(pb::Units units) {
    Units = units;
    return *this;
}

ProgressBar& ProgressBar::SetRefreshRate(std::chrono::nanoseconds rate) {
    RefreshRate = rate;
    return *this;
}

ProgressBar& ProgressBar::SetWidth(int width) {
    Width = width;
    ForceWidth = true;
    return *this;
}

ProgressBar& ProgressBar::SetMaxWidth(int width) {
    Width = width;
    ForceWidth = false;
    return *this;
}

ProgressBar& ProgressBar::Prefix(std::string text) {
    std::lock_guard lock(mu);
    prefix = std::move(text);
    return *this;
}

ProgressBar& ProgressBar::Postfix(std::string text) {
    std::lock_guard lock(mu);
    postfix = std::move(text);
    return *this;
}

void ProgressBar::UseClock(Clock clock) {
    std::lock_guard lock(mu);
    now = std::move(clock);
}

ProgressBar& ProgressBar::Start() {
    {
        std::lock_guard lock(mu);
        startTime = now();
        startValue = current.load();
    }
    if (Total.load() == 0) {
        ShowTimeLeft = false;
        ShowPercent = false;
        AutoStat = false;
    }
    if (ManualUpdate)
        return *this;
    Update();
    // A second Start keeps the one refresher: replacing a running thread would end the process.
    if (!refresher.joinable())
        refresher = std::thread([this] { refresh(); });
    return *this;
}

void ProgressBar::refresh() {
    std::unique_lock lock(stopMu);
    for (;;) {
        // Waiting on the stop signal rather than sleeping lets Finish end the thread at once.
        if (stopCv.wait_for(lock, RefreshRate, [this] { return isStopped(); }))
            return;
        lock.unlock();
        Update();
        lock.lock();
    }
}

void ProgressBar::Update() {
    const int64_t c = current.load();
    const int64_t p = previous.load();
    const int64_t t = Total.load();
    bool finished;
    {
        std::lock_guard lock(mu);
        if (c != p) {
            changeTime = now();
            previous.store(c);
        }
        drawLocked(t, c);
        if (AutoStat && c == 0) {
            startTime = now();
            startValue = 0;
        }
        finished = isFinish;
    }
    if (AutoStat && c != 0 && c >= t && !finished)
        Finish();
}

void ProgressBar::Finish() {
    std::call_once(finishOnce, [this] {
        {
            std::lock_guard lock(stopMu);
            finish.store(true, std::memory_order_release);
        }
        stopCv.notify_all();
        {
            // Drawing, the line end and the finished mark under one hold of mu, so no refresh
            // can slip a line in after the final one.
            std::lock_guard lock(mu);
            drawLocked(Total.load(), current.load());
            if (Output) {
                Output("\n");
            } else if (!NotPrint) {
                WriteOut("\n");
            }
            isFinish = true;
        }
        // Finish may run on the refresher itself (AutoStat); that thread is joined by the destructor.
        if (refresher.joinable() && refresher.get_id() != std::this_thread::get_id())
            refresher.join();
    });
}

std::string ProgressBar::String() {
    std::lock_guard lock(mu);
    return lastPrint;
}

int ProgressBar::GetWidth() {
    if (ForceWidth)
        return Width;
    const int term = terminalWidth().value_or(0);
    if (Width != 0 && Width < term)
        return Width;
    return term;
}

Result<int> ProgressBar::GetTerminalWidth() const {
    return terminalWidth();
}

void ProgressBar::drawLocked(int64_t total, int64_t count) {
    const int width = GetWidth();
    std::string percentBox, countersBox, timeSpentBox, timeLeftBox, speedBox, barBox;

    if (ShowPercent) {
        const double p = total >= 1 ? static_cast<double>(count) / (static_cast<double>(total) / 100)
                                    : static_cast<double>(count) / 100;
        percentBox = Percent(p);
    }

    if (ShowCounters) {
        const std::string c = pb::Format(count).To(Units).Width(UnitsWidth).String();
        if (total >= 1) {
            countersBox = " " + c + " / " + pb::Format(total).To(Units).Width(UnitsWidth).String() + " ";
        } else {
            countersBox = " " + c + " / ? ";
        }
    }

    const auto at = now();
    const int64_t fromStart = Nanos(at - startTime);
    const int64_t elapsed = fromStart / kSecond * kSecond;
    const int64_t done = count - startValue;

    if (ShowElapsedTime)
        timeSpentBox = " " + DurationText(elapsed) + " ";

    if (isStopped()) {
        if (ShowFinalTime)
            timeLeftBox = " " + DurationText(elapsed);
    } else if (ShowTimeLeft && done > 0) {
        int64_t left = 0;
        if (total > 0) {
            const int64_t perEntry = Nanos(changeTime - startTime) / done;
            left = SaturatingSub(SaturatingMul(total - count, perEntry), Nanos(at - changeTime));
            left = left / kSecond * kSecond;
        }
        if (left > 0)
            timeLeftBox = " " + pb::Format(left).To(kUnitsDuration).String();
    }
    if (static_cast<int>(timeLeftBox.size()) < TimeBoxWidth) {
        timeLeftBox.insert(0, static_cast<std::size_t>(TimeBoxWidth) - timeLeftBox.size(), ' ');
    }

    if (ShowSpeed && done > 0) {
        const double secs = static_cast<double>(fromStart) / static_cast<double>(kSecond);
        // With no time passed there is no speed yet; dividing would give infinity.
        if (secs > 0) {
            const double speed = static_cast<double>(done) / secs;
            const int64_t perSec = speed >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(speed);
            speedBox = " " + pb::Format(perSec).To(Units).Width(UnitsWidth).PerSec().String();
        }
    }

    if (ShowBar) {
        const int64_t size =
            width - escapeAwareRuneCountInString(countersBox + BarStart + BarEnd + percentBox + timeSpentBox +
                                                 timeLeftBox + speedBox + prefix + postfix);
        if (size > 0) {
            if (total >= 1) {
                double want = std::ceil(static_cast<double>(count) / static_cast<double>(total) *
                                        static_cast<double>(size));
                const int64_t curSize = want <= 0                           ? 0
                                        : want >= static_cast<double>(size) ? size
                                                                            : static_cast<int64_t>(want);
                const int64_t emptySize = size - curSize;
                barBox = BarStart;
                if (emptySize <= 0) {
                    barBox += Repeat(Current, Fit(curSize, Current));
                } else if (curSize > 0) {
                    barBox += Repeat(Current, Fit(curSize - escapeAwareRuneCountInString(CurrentN), Current));
                    barBox += CurrentN;
                }
                barBox += Repeat(Empty, Fit(emptySize, Empty));
                barBox += BarEnd;
            } else {
                // The marker walks leftwards as bytes arrive.
                const int64_t r = (count % size + size) % size;
                barBox = BarStart + Repeat(Empty, size - r - 1) + Current + Repeat(Empty, r - 1) + BarEnd;
            }
        }
    }

    std::string line =
        prefix + timeSpentBox + countersBox + barBox + percentBox + speedBox + timeLeftBox + postfix;
    const int lineWidth = escapeAwareRuneCountInString(line);
    if (lineWidth < width)
        line.append(static_cast<std::size_t>(width - lineWidth), ' ');
    lastPrint = line;

    if (isFinish)
        return;
    if (Output) {
        Output("\r" + line);
    } else if (Callback) {
        Callback(line);
    } else if (!NotPrint) {
        const int shown = std::max(lineWidth, width);
        if (shown <= width) {
            WriteOut("\r" + line);
        } else {
            // The line wraps on the terminal: go back up to where it began and blank both rows.
            const int term = terminalWidth().value_or(0);
            std::string out = "\033[1A\r" + line;
            if (2 * term - shown > 0)
                out.append(static_cast<std::size_t>(2 * term - shown), ' ');
            WriteOut(out);
        }
    }
}

}  // namespace qor::pb
