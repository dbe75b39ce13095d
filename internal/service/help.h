#pragma once

#include "internal/service/args.h"

namespace qor::service {

inline constexpr const char* kVersionText = "qor-pkg v2.0.1";
extern const char* const kUsageText;

// Prints the usage text, or the parameter error when more than the command word is given.
int Help(const Args& args);

}  // namespace qor::service
