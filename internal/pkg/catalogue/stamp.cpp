/*
 * Ties a verdict about the catalogue to the catalogue file's exact identity and time stamps, kept
 * in a mark file at paths::Get().catalogueStamp, and for a compact mark adds an index of every
 * entry's package hash, id hash and length. Stamp writes the mark whole, StampReplaced rewrites it
 * after one entry changed, and each removes it when anything fails. StampOf accepts the mark only
 * when it is root's, writable by no one else, and its line equals one built from the catalogue's
 * current fstat. The MarkedIndex it gives reads its sections back in pieces to find candidate
 * entries and their byte places.
 */
#include "internal/pkg/catalogue/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "internal/pkg/paths/paths.h"

namespace qor::catalogue {
namespace {

// StampOf reads no more than this much of the mark, so the line and the 16-byte header must both
// fit in it.
constexpr size_t kMaxLine = 256;
// Each reads a piece of 16384 values (64 KiB) into a stack array.
constexpr size_t kPiece = 16 * 1024;  // values read at a time

// The mark's first line: every time stamp to the nanosecond, so that even a change within the same
// second, or one that puts the modification time back, is seen. A compact mark's index follows it
// in binary: the head's length, the number of entries, then the entries' package hashes, id hashes
// and lengths, each a section of its own, so that a look-up reads only what it needs.
std::string Line(const struct stat& st, Mark mark) {
    auto n = [](auto v) { return std::to_string(v); };
    return "2 " + n(st.st_dev) + " " + n(st.st_ino) + " " + n(st.st_size) + " " + n(st.st_mtim.tv_sec) + "." +
           n(st.st_mtim.tv_nsec) + " " + n(st.st_ctim.tv_sec) + "." + n(st.st_ctim.tv_nsec) +
           (mark == Mark::kCompact ? " compact" : "") + "\n";
}

std::string_view Bytes(const void* p, size_t n) {
    return {static_cast<const char*>(p), n};
}

}  // namespace

// Equal hashes do not prove equal packages, so what Matching finds are only candidates.
uint32_t PackageHash(std::string_view package) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : package)
        h = (h ^ c) * 16777619u;
    return h;
}

// The top 32 bits of the 64-bit product; a negative id is first taken modulo 2^64.
uint32_t IdHash(int64_t id) {
    return static_cast<uint32_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32);
}

void Index::Add(uint64_t length, std::string_view package, int64_t id) {
    // The index holds lengths in 32 bits; once one is larger (say 5,000,000,000), complete stays
    // false and Stamp writes only a checked mark.
    complete = complete && length <= UINT32_MAX;
    lengths.push_back(static_cast<uint32_t>(length));
    hashes.push_back(PackageHash(package));
    idHashes.push_back(IdHash(id));
}

template <class Take>
bool MarkedIndex::Each(Section section, Take take) const {
    uint32_t piece[kPiece];
    // Sections follow one another in the order of Section's values, each count_ values of 4 bytes,
    // so this counts the sections before this one.
    const uint64_t from = at_ + static_cast<uint64_t>(section) * count_ * sizeof(uint32_t);
    for (uint64_t first = 0; first < count_; first += kPiece) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, count_ - first));
        auto got = file::ReadAt(mark_.get(), from + first * sizeof(uint32_t), reinterpret_cast<char*>(piece),
                                n * sizeof(uint32_t), paths::Get().catalogueStamp);
        // A short read fails the whole walk, and so the caller's result too.
        if (!got || *got != n * sizeof(uint32_t))
            return false;
        take(first, piece, n);
    }
    return true;
}

std::optional<MarkedIndex::Found> MarkedIndex::Matching(Section section, uint32_t hash) const {
    // Filled in ascending order, so one pass over the lengths below can match hits in step.
    std::vector<uint64_t> hits;
    if (!Each(section, [&](uint64_t first, const uint32_t* v, size_t n) {
            for (size_t j = 0; j < n; ++j) {
                if (v[j] == hash)
                    hits.push_back(first + j);
            }
        }))
        return std::nullopt;
    Found found;
    // Each entry takes its length plus one separator byte: with headLength_ 10 and lengths 3 and
    // 4, the entries begin at 10 and 14, and end is 10 + 4 + 5 - 1 = 18.
    uint64_t offset = headLength_;
    bool fits = true;
    size_t h = 0;
    if (!Each(kLengths, [&](uint64_t first, const uint32_t* v, size_t n) {
            for (size_t j = 0; j < n; ++j) {
                // An entry shorter than two bytes cannot be real, so the whole index is refused.
                fits = fits && v[j] >= 2;
                if (h < hits.size() && hits[h] == first + j) {
                    found.places.push_back({static_cast<size_t>(first + j), offset, v[j]});
                    ++h;
                }
                offset += v[j] + 1;
            }
        }))
        return std::nullopt;
    found.end = count_ == 0 ? headLength_ : offset - 1;
    // The entries plus two more bytes must fit in the catalogue's size, or the index does not
    // describe this file.
    if (!fits || found.end + 2 > size_)
        return std::nullopt;
    return found;
}

std::optional<MarkedIndex::Found> MarkedIndex::OfPackage(std::string_view package) const {
    return Matching(kHashes, PackageHash(package));
}

std::optional<MarkedIndex::Found> MarkedIndex::OfId(int64_t id) const {
    return Matching(kIdHashes, IdHash(id));
}

void MarkedIndex::StampReplaced(int fd, const Place& at, uint64_t length, std::string_view package,
                                int64_t id) const {
    // The new line comes from the descriptor's stat after the change; the header is kept, since
    // the count and the head do not change, and later entries' places follow from the new length.
    struct stat st {};
    if (length > UINT32_MAX || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Unstamp();
        return;
    }
    auto out = file::AtomicFile::Create(paths::Get().catalogueStamp, 0644);
    if (!out) {
        Unstamp();
        return;
    }
    const uint64_t header[2] = {headLength_, count_};
    Status written = out->Write(Line(st, Mark::kCompact));
    if (written)
        written = out->Write(Bytes(header, sizeof header));
    const uint32_t now[3] = {PackageHash(package), IdHash(id), static_cast<uint32_t>(length)};
    for (Section section : {kHashes, kIdHashes, kLengths}) {
        // The sections are copied piece by piece, with the three values at at.index replaced; once
        // a write fails, the remaining pieces are skipped.
        if (written && !Each(section, [&](uint64_t first, const uint32_t* v, size_t n) {
                if (!written)
                    return;
                if (at.index < first || at.index >= first + n) {
                    written = out->Write(Bytes(v, n * sizeof *v));
                    return;
                }
                const size_t j = at.index - first;
                written = out->Write(Bytes(v, j * sizeof *v));
                if (written)
                    written = out->Write(Bytes(&now[section], sizeof *v));
                if (written)
                    written = out->Write(Bytes(v + j + 1, (n - j - 1) * sizeof *v));
            }))
            written = Fail("the index cannot be read");
    }
    if (!written || !out->Commit())
        Unstamp();
}

void Stamp(int fd, Mark mark, const Index* index) {
    struct stat st {};
    if (mark == Mark::kNone || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Unstamp();
        return;
    }
    // A compact mark without a complete index falls back to the line alone.
    if (mark == Mark::kCompact && (!index || !index->complete))
        mark = Mark::kChecked;
    std::string text = Line(st, mark);
    if (mark == Mark::kCompact) {
        const uint64_t header[2] = {index->headLength, index->lengths.size()};
        text.append(Bytes(header, sizeof header));
        for (const auto* section : {&index->hashes, &index->idHashes, &index->lengths})
            text.append(Bytes(section->data(), section->size() * sizeof(uint32_t)));
    }
    if (!file::WriteFileAtomic(paths::Get().catalogueStamp, text, 0644))
        Unstamp();
}

void Unstamp() {
    ::unlink(paths::Get().catalogueStamp.c_str());
}

Stamped StampOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    // O_NOFOLLOW refuses a symbolic link at the mark's path.
    auto stamp = file::Open(paths::Get().catalogueStamp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!stamp)
        return {};
    // Root's own, and no one else's to change: anything else proves nothing.
    struct stat own {};
    if (::fstat(stamp->get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != 0 ||
        (own.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    char buf[kMaxLine];
    auto got = file::ReadAt(stamp->get(), 0, buf, sizeof buf, paths::Get().catalogueStamp);
    const std::string_view said(buf, got ? *got : 0);
    const size_t eol = said.find('\n');
    if (eol == std::string_view::npos)
        return {};
    const std::string_view line = said.substr(0, eol + 1);
    const auto markSize = static_cast<uint64_t>(own.st_size), size = static_cast<uint64_t>(st.st_size);
    if (line == Line(st, Mark::kChecked))
        return markSize == line.size() ? Stamped{Mark::kChecked, std::nullopt} : Stamped{};
    uint64_t header[2] = {};
    if (line != Line(st, Mark::kCompact) || said.size() < line.size() + sizeof header)
        return {};
    // Copied byte by byte, since the header in buf need not be aligned.
    std::copy_n(said.data() + line.size(), sizeof header, reinterpret_cast<char*>(header));
    const uint64_t count = header[1];
    // Every entry takes two bytes and a separator at least; the sections fill the rest of the mark.
    if (header[0] > size || count > size / 3 || markSize != line.size() + sizeof header + 3 * 4 * count)
        return {};
    MarkedIndex index;
    index.mark_ = std::move(*stamp);
    index.at_ = line.size() + sizeof header;
    index.headLength_ = header[0];
    index.count_ = count;
    index.size_ = size;
    return {Mark::kCompact, std::move(index)};
}

}  // namespace qor::catalogue
