// Running a program to its end without showing its output: a shell line whose output is wanted
// (RunCommand), a program whose output is not (RunQuiet), one fed its standard input (RunWithInput).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::command {

// Runs "/bin/sh -c commandLine" with standard input from /dev/null and gives its standard output
// trimmed of white space at both ends (standard error is dropped). Errors as for Execute.
[[nodiscard]] Result<std::string> RunCommand(const std::string& commandLine);

// Runs argv (no shell) to its end with its output discarded. Errors as for Execute.
[[nodiscard]] Status RunQuiet(const std::vector<std::string>& argv);

// Runs argv (no shell) with input as its standard input and its output discarded, and waits for
// it. The input is in a pipe before the program starts, so nothing waits on anything: it may hold
// at most PIPE_BUF bytes ("input too long for a pipe" otherwise).
[[nodiscard]] Status RunWithInput(const std::vector<std::string>& argv, std::string_view input);

}  // namespace qor::command
