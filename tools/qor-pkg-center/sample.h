// A sample package center to start from: three applications in the package forms the tool knows,
// a catalogue naming them, and a platform information file for a test device.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::center {

// Writes into dir: appcenter.json, packages/ and qorsys (the platform information file, encrypted
// with this build's key). Release 2 is release 1 with a newer version of one application, for
// trying `list --upgradable`.
[[nodiscard]] Status MakeSample(const std::string& dir, int release);

}  // namespace qor::center
