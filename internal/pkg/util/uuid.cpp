/*
 * Makes version 4 UUIDs from random bytes and checks their text form.
 */
#include "internal/pkg/util/uuid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace qor::util {

std::string NewUuid() {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        // A short read goes on; an error ends the loop, and any shortfall then refills all 16
        // bytes from std::random_device.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < b.size()) {
        std::random_device rd;
        for (auto& x : b)
            x = static_cast<uint8_t>(rd());
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the variant RFC 4122
    // defines.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    return out;
}

bool IsUuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // These dash positions match those NewUuid writes; the version and variant digits are not
        // checked.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace qor::util
