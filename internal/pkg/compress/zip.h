// Unpacking zip archives whose entry names may be GB18030 rather than UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"

namespace qor::compress {

// Modes of what UnzipFile creates.
struct UnzipModes {
    unsigned file = 0666;
    unsigned dir = 0777;
};

// Unpacks every file entry of the archive below directory (made with the entries' parents, mode
// modes.dir; files modes.file, truncated). Directory entries, entries whose name leaves the directory,
// entries that would be written through a symbolic link inside it, and entries that fail are skipped
// silently. Only an archive that cannot be opened fails.
Status UnzipFile(const std::string& zipPath, const std::string& directory, UnzipModes modes = {});

// The text itself when it is valid UTF-8; otherwise its bytes read as GB18030, in UTF-8. Bytes
// that are not GB18030 either give an empty text and the decoder's error.
Result<std::string> ConvertChinese(std::string_view text);

}  // namespace qor::compress
