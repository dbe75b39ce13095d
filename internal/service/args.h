// The command line as every handler receives it: the command word first.
#pragma once

#include <string>
#include <vector>

namespace qor::service {

using Args = std::vector<std::string>;

// A command handler returns the process's exit status.
using Handler = int (*)(const Args&);

}  // namespace qor::service
