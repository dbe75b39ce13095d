// Small shared operations to test, read, write, copy and remove files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::file {

// True when the path's information can be had, following symbolic links.
bool Exists(const std::string& path);

// Creates the directory and its missing parents with the given mode.
Status MkdirAll(const std::string& path, unsigned mode);

// Creates an empty file (mode 0666, parent 0777 when missing); an existing file is left untouched.
Status CreateFile(const std::string& path);

}  // namespace qor::file
