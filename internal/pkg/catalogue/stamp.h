// The mark that the catalogue in place was checked whole when the tool wrote it (update's new
// catalogue, the install's rewrite): the file's device, inode, size and change times, kept in
// /var/lib/qor-pkg/appcenter.checked. A reader that finds the mark matching the file it opened may
// skip the check; any change to the file (by hand, by another program) changes its change time, and
// the reader checks it whole again. The mark is trusted only when it is root's own and no one else
// may change it. Marking is never a command's failure: without a mark the next reader checks.
//
// A catalogue in the writer's compact form is marked with where each entry lies in it, so that
// show and install go straight to the entries they want instead of reading the whole file. The
// index is read from the mark a piece at a time, through one small buffer: a fresh page costs more
// than reading the page it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/pkg/file/file.h"

namespace qor::catalogue {

// What the mark says of the file in place.
enum class Mark {
    kNone,     // nothing: the file must be checked whole
    kChecked,  // checked whole when written
    kCompact,  // checked whole, in the writer's compact form throughout, and its entries indexed
};

// A compact catalogue's layout as its writer builds it: the frame before its first entry
// ("...,"apps":["), then the entries, each but the last followed by "," and the last by "]}"; per
// entry its length and the hashes of its package and of its id.
struct Index {
    uint64_t headLength = 0;
    std::vector<uint32_t> hashes, idHashes, lengths;
    bool complete = true;  // false once an entry was too long to be indexed

    void Add(uint64_t length, std::string_view package, int64_t id);
};

// A package's name, or an id, boiled down for the index; equal ones give equal hashes, and an
// entry whose hash matches is read to see whether it is the one.
uint32_t PackageHash(std::string_view package);
uint32_t IdHash(int64_t id);

// Where an entry lies in the catalogue: the index's entry `index`.
struct Place {
    size_t index = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

struct Stamped;

// The index a compact mark keeps, read from the mark when it is asked.
class MarkedIndex {
  public:
    struct Found {
        std::vector<Place> places;  // first to last
        uint64_t end = 0;           // where the last entry ends: "]}" follows
    };
    // The entries whose package (or id) hashes as package's (id's). Nothing when the index cannot be
    // read or does not fit the catalogue.
    [[nodiscard]] std::optional<Found> OfPackage(std::string_view package) const;
    [[nodiscard]] std::optional<Found> OfId(int64_t id) const;
    uint64_t headLength() const { return headLength_; }

    // Marks the file open at fd, this catalogue written anew with the entry at `at` replaced by one
    // of length bytes, of package and id, as compact, with this index so changed.
    void StampReplaced(int fd, const Place& at, uint64_t length, std::string_view package, int64_t id) const;

  private:
    friend Stamped StampOf(int fd);
    enum Section { kHashes, kIdHashes, kLengths };
    // Hands each piece of a section to take(first, values, n), in order; false on a short read.
    template <class Take>
    bool Each(Section section, Take take) const;
    std::optional<Found> Matching(Section section, uint32_t hash) const;

    file::Fd mark_;
    uint64_t at_ = 0;  // where the sections begin in the mark
    uint64_t headLength_ = 0, count_ = 0, size_ = 0;
};

// Marks the file open at fd, which the caller checked whole and has put in place. A compact mark
// takes the index of the file (without a complete one, the file is marked as checked).
void Stamp(int fd, Mark mark, const Index* index = nullptr);

// Drops the mark, before the catalogue is replaced by one not checked yet.
void Unstamp();

// What the mark says of the file open at fd; with a compact mark, the file's index.
struct Stamped {
    Mark mark = Mark::kNone;
    std::optional<MarkedIndex> index;
};
Stamped StampOf(int fd);

}  // namespace qor::catalogue
