/*
 * Supplies the shared fuzz helpers: Violated reports a broken property and aborts so libFuzzer
 * keeps the input, RequireSandbox refuses to run outside QOR_SANDBOX=1, and Shown renders bytes
 * printably for those reports.
 */
#include "fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qor::fuzz {

void Violated(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::fflush(stderr);
    // abort does not flush stdio streams, so the flush above makes sure the report is out before
    // the process dies.
    std::abort();
}

void RequireSandbox(const char* target) {
    const char* in = std::getenv("QOR_SANDBOX");
    if (in == nullptr || std::strcmp(in, "1") != 0) {
        std::fprintf(stderr, "%s writes the tool's fixed paths: run it under tests/support/sandbox\n",
                     target);
        std::_Exit(2);
    }
}

std::string Shown(std::string_view bytes) {
    constexpr size_t kMax = 512;
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < kMax; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Backslash is escaped as well, so an input holding the text \x41 shows as \x5cx41 and
        // cannot pass for an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    // With 600 input bytes only the first 512 are rendered, followed by "...".
    if (bytes.size() > kMax)
        out += "...";
    return out;
}

}  // namespace qor::fuzz
