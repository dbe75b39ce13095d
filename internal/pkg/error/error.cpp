/*
 * Turns a failed system call into "op path: reason" text and returns that text with its errno as
 * an Error to propagate.
 */
#include "internal/pkg/error/error.h"

#include <cstring>

namespace qor {

std::string SysText(std::string_view op, std::string_view path, int err) {
    std::string out;
    out.append(op);
    // An empty path gives "op: reason", with no doubled space.
    if (!path.empty()) {
        out.push_back(' ');
        out.append(path);
    }
    out.append(": ");
    // Falls back to "Unknown error" when strerrordesc_np gives no text for err.
    out.append(strerrordesc_np(err) ? strerrordesc_np(err) : "Unknown error");
    return out;
}

std::unexpected<Error> SysFail(std::string_view op, std::string_view path, int err) {
    return std::unexpected(Error{SysText(op, path, err), err});
}

}  // namespace qor
