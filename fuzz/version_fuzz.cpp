// compareVersion on any three texts (split at NUL bytes): an order, whatever the numbers say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/service/install_setup.h"

namespace {

// Splits off the text before the first NUL and moves rest past it. With no NUL left, the whole
// remainder is taken and rest empties, so input "1.2\03" gives "1.2", then "3", then "" for the
// third call.
std::string Next(std::string_view& rest) {
    const size_t at = rest.find('\0');
    std::string part(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qor::service::compareVersion;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string a = Next(rest), b = Next(rest), c = Next(rest);
    const std::string shown = qor::fuzz::Shown(a) + " | " + qor::fuzz::Shown(b) + " | " + qor::fuzz::Shown(c);

    const int ab = compareVersion(a, b), ba = compareVersion(b, a);
    QOR_FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1, shown);
    // Swapping the operands must flip the sign, which also pins ba to -1, 0 or 1.
    QOR_FUZZ_CHECK(ab == -ba, shown);
    QOR_FUZZ_CHECK(compareVersion(a, a) == 0, shown);
    // A trailing ".0" names the same version.
    QOR_FUZZ_CHECK(compareVersion(a + ".0", a) == 0, shown);
    // Transitivity both ways: a ≤ b ≤ c must give a ≤ c, and a ≥ b ≥ c must give a ≥ c.
    const int bc = compareVersion(b, c), ac = compareVersion(a, c);
    if (ab <= 0 && bc <= 0)
        QOR_FUZZ_CHECK(ac <= 0, shown);
    if (ab >= 0 && bc >= 0)
        QOR_FUZZ_CHECK(ac >= 0, shown);
    return 0;
}
