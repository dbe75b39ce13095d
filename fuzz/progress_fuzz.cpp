// The progress bar's drawing with any counts, totals, widths, units, drawing characters and texts,
// on a pinned clock: a script of additions, total changes, clock steps and redraws from the input.
// Every line is at least as wide as asked, and holds the prefix and postfix given.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/support.h"
#include "internal/pkg/pb/format.h"
#include "internal/pkg/pb/pb.h"
#include "internal/pkg/pb/runecount.h"

namespace {

using namespace qor;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr int kMaxWidth = 65535;                // a terminal's column count is 16 bits wide
constexpr int64_t kMaxStep = int64_t{1} << 50;  // about 13 days of nanoseconds a step

void Texts(FuzzedDataProvider& in) {
    const int64_t n = in.ConsumeIntegral<int64_t>();
    (void)pb::Format(n)
        .To(in.ConsumeIntegralInRange<int>(0, 3))
        .Width(in.ConsumeIntegralInRange(0, 64))
        .String();
    (void)pb::Format(n).To(in.ConsumeIntegralInRange<int>(0, 3)).PerSec().String();
    (void)pb::DurationText(in.ConsumeIntegral<int64_t>());
    const std::string s = in.ConsumeRandomLengthString(64);
    QOR_FUZZ_CHECK(pb::escapeAwareRuneCountInString(s) >= 0, fuzz::Shown(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Texts(in);

    pb::ProgressBar bar(in.ConsumeIntegral<int64_t>());
    bar.ManualUpdate = true;
    bar.NotPrint = true;
    std::string output;
    bar.Output = [&output](std::string_view s) {
        if (output.size() < (1u << 20))
            output.append(s);
    };
    steady_clock::time_point clock{nanoseconds(in.ConsumeIntegralInRange<int64_t>(0, kMaxStep))};
    bar.UseClock([&clock] { return clock; });
    bar.ShowPercent = in.ConsumeBool();
    bar.ShowCounters = in.ConsumeBool();
    bar.ShowSpeed = in.ConsumeBool();
    bar.ShowTimeLeft = in.ConsumeBool();
    bar.ShowBar = in.ConsumeBool();
    bar.ShowFinalTime = in.ConsumeBool();
    bar.ShowElapsedTime = in.ConsumeBool();
    bar.AutoStat = in.ConsumeBool();
    bar.UnitsWidth = in.ConsumeIntegralInRange(0, 64);
    bar.TimeBoxWidth = in.ConsumeIntegralInRange(0, 64);
    bar.SetUnits(in.ConsumeIntegralInRange<int>(0, 3));
    const int width = in.ConsumeIntegralInRange(0, kMaxWidth);
    bar.SetWidth(width);
    if (in.ConsumeBool())
        bar.Format(in.ConsumeRandomLengthString(32));
    const std::string prefix = in.ConsumeRandomLengthString(64), postfix = in.ConsumeRandomLengthString(64);
    bar.Prefix(prefix).Postfix(postfix);
    bar.Start();

    int64_t count = 0;
    bool drawn = false;  // by hand: a manual bar draws nothing before its first Update
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0: {  // bytes arrive: the count never goes back and never passes the largest count
                const int64_t n =
                    in.ConsumeIntegralInRange<int64_t>(0, std::numeric_limits<int64_t>::max() - count);
                count = bar.Add64(n);
                break;
            }
            case 1:
                bar.Total.store(in.ConsumeIntegral<int64_t>());
                break;
            case 2:
                clock += nanoseconds(in.ConsumeIntegralInRange<int64_t>(0, kMaxStep));
                break;
            case 3:
                bar.Add(static_cast<int>(std::min<int64_t>(in.ConsumeIntegralInRange(0, 1 << 20),
                                                           std::numeric_limits<int64_t>::max() - count)));
                count = bar.Add64(0);
                break;
            default:
                bar.Update();
                drawn = true;
                break;
        }
        if (!drawn)
            continue;
        const std::string line = bar.String();
        QOR_FUZZ_CHECK(pb::escapeAwareRuneCountInString(line) >= width, fuzz::Shown(line));
        QOR_FUZZ_CHECK(line.starts_with(prefix), fuzz::Shown(line));
        QOR_FUZZ_CHECK(line.ends_with(postfix) || line.ends_with(" "), fuzz::Shown(line));
    }
    bar.Finish();
    const std::string last = bar.String();
    QOR_FUZZ_CHECK(pb::escapeAwareRuneCountInString(last) >= width, fuzz::Shown(last));
    return 0;
}
