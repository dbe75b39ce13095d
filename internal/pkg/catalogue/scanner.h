// The catalogue read front to back through a small buffer, each entry of its apps checked with the
// decoder's rules and handed on with the bytes it was read from, so that a catalogue of many
// thousand applications costs little more than reading the file. Decoding every entry into a record
// first costs more memory, and time, than a query's whole output. Private to the catalogue module.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/error/error.h"

namespace qor::catalogue {

// Reads a catalogue from a descriptor (a file or a pipe; name: the file's, for errors) and hands
// each entry of its apps to the visitor, in order. The whole text is checked as the whole-file
// decoder checks it (JSON syntax, UTF-8, the type of every known field), so an error can come after
// entries were handed on: callers keep what they need and act only on success. Gives the origin.
[[nodiscard]] Result<std::string> ScanFile(int fd, std::string_view name, const Visitor& visitor);

// The same for a catalogue already in memory.
[[nodiscard]] Result<std::string> ScanText(std::string_view text, const Visitor& visitor);

}  // namespace qor::catalogue
