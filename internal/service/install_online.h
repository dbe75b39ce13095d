// Installing a package from the package center with everything it depends on, dependencies first.
#pragma once

#include <string>

#include "internal/pkg/command/runner.h"
#include "internal/pkg/error/error.h"

namespace qor::service {

// The user's answer to the dependency question; while it is set the question is not asked again.
// The install command clears it when its top-level install returns.
extern std::string dependsAnswer;

// Installs name (the version expectVersion, or the latest when it is empty) and, after one
// question, its dependencies depth first. Gives the path of the installed application record. A
// package installed earlier in this run is not requested again when the version installed serves
// this request (the same version, or one `compare` accepts: ">=", ">", "<=", "<", "=", "==");
// any other second request for a name fails as a loop. Every work directory is removed before it
// returns. The programs are runner's.
[[nodiscard]] Result<std::string> doRequestInstall(command::Runner& runner, const std::string& qorVersion,
                                                   const std::string& name, const std::string& expectVersion,
                                                   const std::string& compare = "");

// One word from fd: leading blanks and line ends are skipped, the word ends at the next one. Empty
// at the end of the input.
std::string ReadWord(int fd);

}  // namespace qor::service
