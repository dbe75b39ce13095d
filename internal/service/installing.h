// qor-pkg installing P: follows the process log of a running install of P as it grows, and ends
// within about a second after that install ends. Works for every user (lock::OperationRunning).
#pragma once

#include <string>
#include <string_view>

#include "internal/service/args.h"

namespace qor::service {

int handleInstalling(const Args& args);

}  // namespace qor::service
