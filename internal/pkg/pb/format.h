// Number and time texts of the progress bar: counts, byte sizes, speeds and durations.
#pragma once

#include <cstdint>
#include <string>

namespace qor::pb {

// How a count is shown.
using Units = int;
inline constexpr Units kUnitsDefault = 0;   // a plain decimal number
inline constexpr Units kUnitsBytes = 1;     // byte sizes in powers of 1024 (KiB, MiB, ...)
inline constexpr Units kUnitsBytesDec = 2;  // byte sizes in powers of 1000 (KB, MB, ...)
inline constexpr Units kUnitsDuration = 3;  // nanoseconds shown as a duration (1h00m01s)

// A value to be shown; the setters return the formatter so that they chain.
class formatter {
  public:
    explicit formatter(int64_t value) : n(value) {}

    formatter& To(Units u) {
        unit = u;
        return *this;
    }
    formatter& Width(int w) {
        width = w;
        return *this;
    }
    formatter& PerSec() {
        perSec = true;
        return *this;
    }
    std::string String() const;

  private:
    int64_t n;
    Units unit = kUnitsDefault;
    int width = 0;  // field width of plain numbers
    bool perSec = false;
};

// A formatter of n: plain number, no field width, no "/s".
inline formatter Format(int64_t n) {
    return formatter(n);
}

// The usual duration text of a whole number of seconds given in nanoseconds: "45s", "1m5s",
// "1h0m0s", "0s". Parts of a second are dropped.
std::string DurationText(int64_t nanoseconds);

}  // namespace qor::pb
