// What the fuzz targets share: a failed property stops the run with a report libFuzzer keeps the
// input of, and a guard for targets that write the tool's fixed paths.
#pragma once

#include <string>
#include <string_view>

namespace qor::fuzz {

// Prints what went wrong (and the detail) to standard error, then aborts: libFuzzer saves the
// input as a crash.
[[noreturn]] void Violated(const char* what, std::string_view detail);

// Ends the process unless it runs inside the throw-away sandbox (QOR_SANDBOX=1): for targets that
// write the tool's fixed paths.
void RequireSandbox(const char* target);

// A printable, bounded rendering of bytes for reports.
std::string Shown(std::string_view bytes);

}  // namespace qor::fuzz

#define QOR_FUZZ_CHECK(cond, detail)                \
    do {                                            \
        if (!(cond))                                \
            ::qor::fuzz::Violated(#cond, (detail)); \
    } while (0)
