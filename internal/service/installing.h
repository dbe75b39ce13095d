// qor-pkg installing P: follows the process log of a running install of P as it grows, and ends
// within about a second after that install ends. Works for every user (lock::OperationRunning).
#pragma once

#include <string>
#include <string_view>

#include "internal/service/args.h"

namespace qor::service {

int handleInstalling(const Args& args);

// The offset in text where its last n lines begin (a last line without a line end counts).
size_t lastLinesStart(std::string_view text, int n);

}  // namespace qor::service
