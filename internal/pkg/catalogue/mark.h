// The mark beside the catalogue (private to the catalogue module; its format is written down in
// catalogue.h): what the tool vouches for in the file it wrote, and where each entry lies in it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"

namespace qor::catalogue {

// Raised whenever the writer's bytes for the same records change: a mark of another version is no
// mark at all, so no reader trusts an index of a form it does not write.
inline constexpr int kMarkVersion = 3;

// A package's name, or an id, boiled down for the index. The functions are part of the format:
// equal names give equal hashes in every version that shares kMarkVersion.
uint32_t PackageHash(std::string_view package);
uint32_t IdHash(int64_t id);

// The index of a catalogue being written, entry by entry.
class Index {
  public:
    void Start(uint64_t headLength);
    // The entry that begins at offset (the one before it, if any, ended one byte before).
    void Add(uint64_t offset, std::string_view package, int64_t id, std::string_view installed,
             std::string_view version);
    // Where the last entry ends ("]}" follows).
    void End(uint64_t end) { end_ = end; }
    // Everything moved by delta bytes: the head before the entries changed its length.
    void Shift(int64_t delta);

    uint64_t headLength() const { return headLength_; }
    size_t count() const { return hashes_.size(); }

  private:
    friend struct MarkWriter;
    uint64_t headLength_ = 0, end_ = 0;
    std::vector<uint32_t> hashes_, idHashes_;
    std::vector<uint64_t> offsets_;
    std::vector<uint32_t> rowEnds_;  // where each entry's row text ends in text_
    std::string text_;               // package, installed, version of each entry, one after another
};

// Where an entry lies in the catalogue.
struct Spot {
    uint64_t index = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A mark that the file open at fd carries and its readers may trust, read a piece at a time.
class Marked {
  public:
    // The mark of the catalogue open at fd, when there is one to trust: written by the tool's own
    // owner (paths::Get().owner) and no one else's to change, for this very file (device, inode,
    // size, change times), and written later than the file's last change by more than the file
    // system's time-stamp step.
    static std::optional<Marked> Of(int fd);

    uint64_t headLength() const { return headLength_; }
    uint64_t count() const { return count_; }
    uint64_t end() const { return end_; }

    // The entries whose package (or id) hashes as package's (id's), first to last. Nothing when the
    // mark cannot be read.
    [[nodiscard]] std::optional<std::vector<Spot>> OfPackage(std::string_view package) const;
    [[nodiscard]] std::optional<std::vector<Spot>> OfId(int64_t id) const;

    // Every row, sorted by package in byte order (equal ones in catalogue order). False when the
    // mark cannot be read whole.
    [[nodiscard]] bool Rows(const std::function<void(const Row&)>& take) const;

    // Marks the file open at fd, a copy of this catalogue whose entry `at` was replaced by one of
    // `length` bytes with the given row.
    void Replaced(int fd, const Spot& at, uint64_t length, int64_t id, const Row& row) const;

  private:
    std::optional<std::vector<Spot>> Matching(uint64_t section, uint32_t hash) const;

    file::Fd mark_;
    uint64_t at_ = 0;  // where the sections begin
    uint64_t headLength_ = 0, count_ = 0, rowsBytes_ = 0, end_ = 0, size_ = 0;
};

// Marks the file open at fd, which the caller has put in place, with index. Never a failure:
// without a mark the next reader checks the file whole.
void WriteMark(int fd, const Index& index);

// Drops the mark, before the catalogue is replaced by a file not indexed.
void DropMark();

// The step of the time stamps of the file system both files share: 1 s where neither time has a
// fraction, else one tick of the clock the kernel stamps files with.
int64_t TimeStep(const struct stat& file, const struct stat& mark);

}  // namespace qor::catalogue
