#include "internal/pkg/pb/format.h"

#include <cstdio>

namespace qor::pb {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// printf's own rounding of "%.02f", so that sizes read the same as any C tool shows them.
std::string Fixed2(double v, const char* suffix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.02f %s", v, suffix);
    return buf;
}

std::string Plain(int64_t n, int width) {
    char buf[64];
    // Right-aligns the number in width columns with spaces; a width of 0 adds no padding.
    std::snprintf(buf, sizeof buf, "%*lld", width, static_cast<long long>(n));
    return buf;
}

std::string Bytes(int64_t n) {
    const double v = static_cast<double>(n);
    // Largest unit first, so the first threshold n reaches wins: 1536 gives "1.50 KiB", 1023 gives
    // "1023 B".
    if (n >= (int64_t{1} << 40))
        return Fixed2(v / static_cast<double>(int64_t{1} << 40), "TiB");
    if (n >= (int64_t{1} << 30))
        return Fixed2(v / static_cast<double>(int64_t{1} << 30), "GiB");
    if (n >= (int64_t{1} << 20))
        return Fixed2(v / static_cast<double>(int64_t{1} << 20), "MiB");
    if (n >= 1024)
        return Fixed2(v / 1024, "KiB");
    return Plain(n, 0) + " B";
}

std::string BytesDec(int64_t n) {
    const double v = static_cast<double>(n);
    // The same steps in powers of 1000: 1'500'000 gives "1.50 MB".
    if (n >= 1'000'000'000'000)
        return Fixed2(v / 1e12, "TB");
    if (n >= 1'000'000'000)
        return Fixed2(v / 1e9, "GB");
    if (n >= 1'000'000)
        return Fixed2(v / 1e6, "MB");
    if (n >= 1000)
        return Fixed2(v / 1e3, "KB");
    return Plain(n, 0) + " B";
}

// Days and hours appear only when the duration is strictly longer than one of them, so exactly
// one hour reads 60m00s.
std::string Duration(int64_t d) {
    std::string out;
    // For example, 90061 seconds gives 1d and leaves 3661 s, then 1h and leaves 61 s, reading
    // "1d1h01m01s".
    if (d > kDay) {
        out += std::to_string(d / kDay) + "d";
        d %= kDay;
    }
    if (d > kHour) {
        out += std::to_string(d / kHour) + "h";
        d %= kHour;
    }
    char buf[64];
    // Minutes and seconds always take two digits; the part of a second left over is dropped.
    std::snprintf(buf, sizeof buf, "%02lldm%02llds", static_cast<long long>(d / kMinute),
                  static_cast<long long>(d % kMinute / kSecond));
    return out + buf;
}

}  // namespace

std::string formatter::String() const {
    std::string out;
    switch (unit) {
        case kUnitsBytes:
            out = Bytes(n);
            break;
        case kUnitsBytesDec:
            out = BytesDec(n);
            break;
        case kUnitsDuration:
            out = Duration(n);
            break;
        default:
            // Only plain numbers get the field width; byte and duration texts ignore it.
            out = Plain(n, width);
            break;
    }
    if (perSec)
        out += "/s";
    return out;
}

std::string DurationText(int64_t nanoseconds) {
    // Work on the magnitude in unsigned arithmetic: the most negative value has no positive twin.
    const bool negative = nanoseconds < 0;
    // For example, -1'500'000'000 ns gives a magnitude of 1 second and the text "-1s".
    uint64_t secs = (negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds)) /
                    static_cast<uint64_t>(kSecond);
    // Anything under one second, of either sign, reads "0s" and never "-0s".
    if (secs == 0)
        return "0s";
    std::string out = negative ? "-" : "";
    const uint64_t hours = secs / 3600, minutes = secs / 60 % 60, seconds = secs % 60;
    if (hours > 0)
        out += std::to_string(hours) + "h";
    // Minutes appear whenever hours do: 3600 s reads "1h0m0s", and 3725 s reads "1h2m5s".
    if (hours > 0 || minutes > 0)
        out += std::to_string(minutes) + "m";
    return out + std::to_string(seconds) + "s";
}

}  // namespace qor::pb
