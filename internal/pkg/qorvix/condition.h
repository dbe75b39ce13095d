// Choosing the package-center server: the first address of the source list that answers.
#pragma once

#include <string>
#include <vector>

namespace qor::qorvix {

// The server to ask for the catalogue: CheckQorSource over /etc/apt/qor_sources.list, or the
// default address when the list is missing, unreadable, empty or starts with a blank line.
std::string GetQorSource();

// The first line (one trailing "/" removed) whose server answers; the default address when none does.
std::string CheckQorSource(const std::vector<std::string>& lines);

// Whether a server answers a GET to the address within 3 seconds (any HTTP status counts). A
// failure logs "Error ping qor source! error:<reason>".
bool PingQorSource(const std::string& addr);

}  // namespace qor::qorvix
