// Slash-separated paths (and the path part of addresses) taken apart and put together by their
// text alone: no file system is asked.
#pragma once

#include <string>
#include <string_view>

namespace qor::util {

// The last "/"-separated piece of a URL or path: empty when the text ends with "/", the whole
// text when it holds no "/".
std::string GetFileNameByUrl(std::string_view text);

// The last element of a path, trailing "/" ignored: "." for an empty path, "/" for one of slashes
// only.
std::string BaseName(std::string_view path);

// All but the last element: the text before the last "/" ("/" when that is the first character,
// "." when there is none). The text is taken as it is, not tidied.
std::string DirName(std::string_view path);

// The shortest path naming the same place, by lexical rules only: repeated and trailing "/"
// collapse, "." goes, ".." eats the element before it ("/.." stays "/"), empty becomes ".".
std::string CleanPath(std::string_view path);

// dir + "/" + name, tidied by CleanPath.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace qor::util
