#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::compress {

// Succeeds when the file is a zip archive holding the named entry at its top and that entry reads
// back whole (its checksum holds).
Status CheckZipEntry(const std::string& zipPath, const std::string& name);

}  // namespace qor::compress
