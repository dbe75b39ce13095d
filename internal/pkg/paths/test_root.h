// For tests only: moves every fixed place of the tool below a directory of the test's own, so code
// that writes them runs as an ordinary user. No product file includes this header, so the tool has
// no way to move them.
#pragma once

#include <string_view>

#include "internal/pkg/paths/paths.h"

namespace qor::paths {

namespace detail {
Paths& Current();
}  // namespace detail

// root: an absolute directory without a trailing slash; "" puts the machine's own places back.
inline void SetRootForTests(std::string_view root) {
    detail::Current() = Under(root);
}

}  // namespace qor::paths
