/*
 * Path text taken apart and rebuilt by string operations alone; JoinPath passes its result through
 * CleanPath.
 */
#include "internal/pkg/util/path.h"

#include <vector>

namespace qor::util {

std::string GetFileNameByUrl(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(slash + 1));
}

std::string BaseName(std::string_view path) {
    if (path.empty())
        return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    // With no "/" left, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string DirName(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string CleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A real element is removed; in a relative path with nothing to remove, ".." is kept:
            // "../a/../.." gives "../..". In a rooted path it is dropped, so "/.." gives "/".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    if (rooted)
        out.push_back('/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty())
        return std::string(".");
    return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined.push_back('/');
    joined.append(name);
    // Cleaning lets name climb out of dir: "a" and "../b" give "b".
    return CleanPath(joined);
}

}  // namespace qor::util
