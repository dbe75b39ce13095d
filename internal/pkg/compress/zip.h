// Unpacking zip archives whose entry names may be GB18030 rather than UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"

namespace qor::compress {

// How UnzipFile writes.
struct UnzipOptions {
    unsigned file = 0666;  // modes of what it creates
    unsigned dir = 0777;
    // Every file entry must be written whole: the first that cannot be (a full disk, a damaged
    // entry, a link in the way) fails the unpacking, and what was written stays for the caller to
    // remove. Otherwise such entries are skipped.
    bool strict = false;
    // The file entry at this path below the directory (the last one, when several are; none when
    // other entries lie below that name) is written to divertFd instead, as it is inflated (a pipe
    // its reader empties as it goes); the descriptor stays the caller's. A reader that stops early
    // fails the unpacking there.
    std::string divert;
    int divertFd = -1;
};

// Bounds that no real archive of the tool's comes near; an archive beyond them is refused whole.
inline constexpr int64_t kMaxZipEntries = 65535;  // all a zip without its 64-bit extension holds
inline constexpr size_t kMaxZipDepth = 32;        // directories above a file, within the target

// Unpacks every file entry of the archive below directory (made with the entries' parents, mode
// options.dir; files options.file, truncated). Directory entries, entries whose name leaves the
// directory and entries whose name cannot be read are skipped silently; entries that would be
// written through a symbolic link inside it, and entries that fail, are skipped too unless
// options.strict. Fails when the archive cannot be opened, and without writing anything when it
// holds more than kMaxZipEntries entries, a name deeper than kMaxZipDepth, or more bytes than the
// target's file system has free (a share of the free space is always left); an entry that turns
// out larger than it says stops the unpacking there.
[[nodiscard]] Status UnzipFile(const std::string& zipPath, const std::string& directory,
                               UnzipOptions options = {});
// The same for the archive open at zipFd (read from its start; the descriptor stays the caller's),
// named zipName in the errors: what is unpacked is what was written through that descriptor,
// whatever a name may come to stand for meanwhile.
[[nodiscard]] Status UnzipFile(int zipFd, const std::string& zipName, const std::string& directory,
                               UnzipOptions options = {});

// UnzipFile(zipFd, ...) on a thread of its own, options.divert inflated into a pipe that this
// thread reads from reader() meanwhile. Finish() waits for the unpacking and gives its outcome.
// Closing the reader early (StopReading, or the end of the object) ends the unpacking with a broken
// pipe, never a signal.
class Inflating {
  public:
    Inflating(int zipFd, std::string zipName, std::string directory, UnzipOptions options);
    ~Inflating();
    Inflating(const Inflating&) = delete;
    Inflating& operator=(const Inflating&) = delete;

    // False when no pipe or thread could be had: nothing runs, and Finish() says why. Asked before
    // Finish().
    bool started() const { return thread_.joinable(); }
    int reader() const { return reader_.get(); }
    void StopReading() { reader_.reset(); }
    [[nodiscard]] Status Finish();

  private:
    file::Fd reader_, writer_;
    Status outcome_;
    std::thread thread_;
};

// The text itself when it is valid UTF-8; otherwise its bytes read as GB18030, in UTF-8. Bytes
// that are not GB18030 either give an empty text and the decoder's error.
[[nodiscard]] Result<std::string> ConvertChinese(std::string_view text);

}  // namespace qor::compress
