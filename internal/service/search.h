// qor-pkg search: the catalogue entries whose name or package name contains a text, in any letter
// case, shown in the catalogue table.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/service/args.h"
#include "internal/service/list.h"

namespace qor::service {

extern const char* const kSearchUsageText;

int handleSearch(const Args& args);

// The rows of the catalogue entries whose Name, or else Package, contains pattern without regard to
// letter case, in catalogue order; the catalogue's error when it cannot be read.
[[nodiscard]] Result<CatalogueRows> searchAppByName(std::string_view pattern);

// True when text, lower-cased, contains pattern, lower-cased (Unicode simple case mapping; the
// pattern is plain text, no character has a special meaning).
bool str2lowerAndMatch(std::string_view text, std::string_view pattern);

// The text in lower case by the Unicode simple case mapping, appended to out; bytes that are not
// well-formed UTF-8 are kept as they are.
void AppendLower(std::string& out, std::string_view text);

}  // namespace qor::service
