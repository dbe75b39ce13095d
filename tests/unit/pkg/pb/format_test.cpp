/*
 * Checks the text Format gives for a count in each unit: byte sizes in powers of 1024 and of 1000,
 * plain numbers with a field width, per-second rates and nanosecond durations as time left. It
 * also checks DurationText, the shorter duration wording. Each case builds a formatter with
 * Format(n).To(unit).Width(width), adds PerSec when asked, and compares String with the expected
 * text.
 */
#include "internal/pkg/pb/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qor::pb {
namespace {

// Nanoseconds in a second, since durations go in as nanosecond counts: 59 * kSec + 900'000'000 is
// 59.9 s, which shows as 00m59s because part seconds are dropped.
constexpr int64_t kSec = 1'000'000'000;

struct FormatCase {
    int64_t n;
    Units unit;
    int width;
    bool perSec;
    std::string want;
};

TEST(PbFormat, Table) {
    // The unit is chosen before rounding, so 999'999'999 in powers of 1000 is 999.999999 MB and
    // prints as 1000.00 MB, not as GB. Minutes run up to an hour, so 3600 s is 60m00s, and a zero
    // hour part is left out, as in 1d00m01s.
    const FormatCase cases[] = {
        // powers of 1024
        {999, kUnitsBytes, 0, false, "999 B"},
        {1023, kUnitsBytes, 0, false, "1023 B"},
        {1024, kUnitsBytes, 0, false, "1.00 KiB"},
        {1'250'000, kUnitsBytes, 0, false, "1.19 MiB"},
        {int64_t{1} << 30, kUnitsBytes, 0, false, "1.00 GiB"},
        {(int64_t{1} << 40) * 3 / 2, kUnitsBytes, 0, false, "1.50 TiB"},
        // powers of 1000
        {999, kUnitsBytesDec, 0, false, "999 B"},
        {1023, kUnitsBytesDec, 0, false, "1.02 KB"},
        {1'250'000, kUnitsBytesDec, 0, false, "1.25 MB"},
        {10'000'000, kUnitsBytesDec, 0, false, "10.00 MB"},
        {999'999'999, kUnitsBytesDec, 0, false, "1000.00 MB"},
        {2'000'000'000'000, kUnitsBytesDec, 0, false, "2.00 TB"},
        {1'250'000, kUnitsBytesDec, 0, true, "1.25 MB/s"},
        // printf rounding: the binary value decides, and an exact half goes to the even digit
        {1005, kUnitsBytesDec, 0, false, "1.00 KB"},
        {1125, kUnitsBytesDec, 0, false, "1.12 KB"},
        {1375, kUnitsBytesDec, 0, false, "1.38 KB"},
        // plain numbers (any unknown unit too)
        {42, kUnitsDefault, 0, false, "42"},
        {42, kUnitsDefault, 5, false, "   42"},
        {-7, kUnitsDefault, 3, true, " -7/s"},
        {42, 9, 4, false, "  42"},
        // time left
        {59 * kSec + 900'000'000, kUnitsDuration, 0, false, "00m59s"},
        {65 * kSec, kUnitsDuration, 0, false, "01m05s"},
        {3600 * kSec, kUnitsDuration, 0, false, "60m00s"},
        {3601 * kSec, kUnitsDuration, 0, false, "1h00m01s"},
        {24 * 3600 * kSec, kUnitsDuration, 0, false, "24h00m00s"},
        {(24 * 3600 + 1) * kSec, kUnitsDuration, 0, false, "1d00m01s"},
        {25 * 3600 * kSec, kUnitsDuration, 0, false, "1d60m00s"},
        {(25 * 3600 + 1) * kSec, kUnitsDuration, 0, false, "1d1h00m01s"},
        {0, kUnitsDuration, 0, false, "00m00s"},
    };
    for (const auto& c : cases) {
        formatter f = Format(c.n).To(c.unit).Width(c.width);
        if (c.perSec)
            f.PerSec();
        EXPECT_EQ(f.String(), c.want) << "n=" << c.n << " unit=" << c.unit;
    }
}

TEST(PbFormat, DurationText) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0s"},
        {999'999'999, "0s"},
        {45 * kSec, "45s"},
        {65 * kSec, "1m5s"},
        {3600 * kSec, "1h0m0s"},
        {(3600 + 61) * kSec + 500'000'000, "1h1m1s"},
        {100 * 3600 * kSec, "100h0m0s"},
        {-65 * kSec, "-1m5s"},
    };
    // Part seconds are cut, so 999'999'999 ns is 0s, and hours never become days, so 100 hours
    // stays 100h0m0s.
    for (const auto& [ns, want] : cases)
        EXPECT_EQ(DurationText(ns), want) << ns;
}

}  // namespace
}  // namespace qor::pb
