/*
 * Writes and checks the mark kept beside the catalogue: a text line naming the catalogue's device,
 * inode, size and times, a header of four 64-bit numbers, sections of package hashes, id hashes
 * and entry offsets, then rows of package, installed and version sorted by package.
 * MarkWriter::Write builds a mark from an Index gathered while the catalogue was written.
 * Marked::Of accepts a mark only when it matches the open catalogue; Matching and Rows then read
 * it a piece at a time, and Replaced copies it into a mark for a catalogue with one entry swapped.
 * Both writers publish through Commit, and any failure drops the mark.
 */
#include "internal/pkg/catalogue/mark.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "internal/pkg/paths/paths.h"

namespace qor::catalogue {
namespace {

// The header, hashes and offsets are copied to and from the file as raw native integers, so the
// layout holds only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "the mark's numbers are little-endian");

// Of reads at most this many bytes of line plus the header in one read, so a longer line never
// matches.
constexpr size_t kMaxLine = 256;
constexpr size_t kPiece = 64 * 1024;  // bytes read or written at a time
// Header: head length, entry count, end of the last entry, and the rows section's byte count, in
// that order.
constexpr uint64_t kHeader = 4 * sizeof(uint64_t);
// Each row starts with four uint32: entry index, then the lengths of package, installed and
// version.
constexpr uint64_t kRowHead = 4 * sizeof(uint32_t);

const std::string& Path() {
    return paths::Get().catalogueMark;
}

// Any change of device, inode, size or either time gives a different line, so Of's starts_with
// check fails for a mark written for another file or before a change.
std::string Line(const struct stat& st) {
    auto n = [](auto v) { return std::to_string(v); };
    return "qor-pkg catalogue mark " + n(kMarkVersion) + " " + n(st.st_dev) + " " + n(st.st_ino) + " " +
           n(st.st_size) + " " + n(st.st_mtim.tv_sec) + "." + n(st.st_mtim.tv_nsec) + " " +
           n(st.st_ctim.tv_sec) + "." + n(st.st_ctim.tv_nsec) + "\n";
}

// Example: {2 s, 500 ns} gives 2'000'000'500.
int64_t Nanos(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

template <class T>
std::string_view Bytes(const T* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n * sizeof(T)};
}

// The sections' places in a mark of count entries, from where they begin.
struct Sections {
    uint64_t hashes, idHashes, offsets, rows;
    // Hashes and id hashes take 4 bytes per entry and offsets 8. Example: at 100, count 10 puts id
    // hashes at 140, offsets at 180 and rows at 260.
    explicit Sections(uint64_t at, uint64_t count)
        : hashes(at), idHashes(at + 4 * count), offsets(at + 8 * count), rows(at + 16 * count) {}
};

// Writes to the new mark through one buffer.
class Out {
  public:
    explicit Out(file::AtomicFile& file) : file_(file) {}
    // Bytes collect until 64 KiB are buffered. After one failed write ok_ stays false and later
    // flushes discard their bytes, so the final Flush reports any failure.
    void Put(std::string_view bytes) {
        buf_.append(bytes);
        if (buf_.size() >= kPiece)
            Flush();
    }
    template <class T>
    void PutValue(T v) {
        Put(Bytes(&v, 1));
    }
    bool Flush() {
        if (ok_ && !buf_.empty())
            ok_ = static_cast<bool>(file_.Write(buf_));
        buf_.clear();
        return ok_;
    }
    void Fail() { ok_ = false; }

  private:
    file::AtomicFile& file_;
    std::string buf_;
    bool ok_ = true;
};

void PutRow(Out& out, uint64_t entry, const Row& row) {
    // The index is cut to 32 bits; Write refuses more than UINT32_MAX entries before any row is
    // put.
    const uint32_t head[4] = {static_cast<uint32_t>(entry), static_cast<uint32_t>(row.package.size()),
                              static_cast<uint32_t>(row.installed.size()),
                              static_cast<uint32_t>(row.version.size())};
    out.Put(Bytes(head, 4));
    out.Put(row.package);
    out.Put(row.installed);
    out.Put(row.version);
}

// Puts the new mark in place once the file it vouches for is older than it by more than the time
// stamps' step (a same-sized change within one step would keep the file's times): written, then
// looked at, then written again after the step while it is not.
bool Commit(int fd, const std::function<bool(file::AtomicFile&)>& write) {
    // The catalogue's stat is taken once, before any attempt, so every attempt compares against
    // the same change time.
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    // At most three tries. When the new mark's mtime is not yet past the file's ctime by more than
    // the step, it waits out the rest plus 1 ns and writes a fresh mark. Example: step 4 ms, ahead
    // 1 ms gives a wait of 3'000'001 ns.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto out = file::AtomicFile::Create(Path(), 0644);
        if (!out || !write(*out))
            return false;
        struct stat mark {};
        if (::fstat(out->fd(), &mark) != 0)
            return false;
        const int64_t step = TimeStep(file, mark);
        const int64_t ahead = Nanos(mark.st_mtim) - Nanos(file.st_ctim);
        if (ahead > step)
            return static_cast<bool>(out->Commit());
        const int64_t wait = step - ahead + 1;
        struct timespec pause {
            wait / 1'000'000'000, wait % 1'000'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
    // No attempt got far enough ahead; the callers then drop the mark.
    return false;
}

}  // namespace

uint32_t PackageHash(std::string_view package) {
    // Uses the standard 32-bit FNV-1a offset basis and prime; an empty name hashes to the basis
    // itself.
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : package)
        h = (h ^ c) * 16777619u;
    return h;
}

uint32_t IdHash(int64_t id) {
    // Multiplies as uint64 (a negative id wraps) and keeps the product's top 32 bits.
    return static_cast<uint32_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32);
}

int64_t TimeStep(const struct stat& file, const struct stat& mark) {
    // A file system without sub-second stamps shows zero fractions on both times, so one second is
    // taken as the step.
    if (file.st_ctim.tv_nsec == 0 && mark.st_mtim.tv_nsec == 0)
        return 1'000'000'000;
    struct timespec tick {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0)
        return 1'000'000'000;
    // Also covers a failed clock_getres above. The step is kept at 1 ns or more, so a zero
    // resolution can never make the check pass with no gap.
    return std::max<int64_t>(Nanos(tick), 1);
}

void Index::Start(uint64_t headLength) {
    *this = {};
    headLength_ = end_ = headLength;
}

void Index::Shift(int64_t delta) {
    // A negative delta wraps through uint64 and the addition still subtracts: offset 10 with delta
    // -3 becomes 7.
    headLength_ += static_cast<uint64_t>(delta);
    end_ += static_cast<uint64_t>(delta);
    for (uint64_t& offset : offsets_)
        offset += static_cast<uint64_t>(delta);
}

void Index::Add(uint64_t offset, std::string_view package, int64_t id, std::string_view installed,
                std::string_view version) {
    // The three fields go one after another into text_, and rowEnds_ gets three running ends per
    // entry. Example: a first entry "ab", "1", "2.0" gives ends 2, 3 and 6.
    hashes_.push_back(PackageHash(package));
    idHashes_.push_back(IdHash(id));
    offsets_.push_back(offset);
    text_.append(package);
    rowEnds_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(installed);
    rowEnds_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(version);
    rowEnds_.push_back(static_cast<uint32_t>(text_.size()));
}

struct MarkWriter {
    static void Write(int fd, const Index& index) {
        const size_t n = index.count();
        const std::string& text = index.text_;
        auto part = [&](size_t i, int k) {
            // part(i, k) is entry i's package (k 0), installed (1) or version (2); the field
            // before it ends where this one begins.
            const size_t from = i * 3 + k == 0 ? 0 : index.rowEnds_[i * 3 + k - 1];
            return std::string_view(text).substr(from, index.rowEnds_[i * 3 + k] - from);
        };
        // Too large for the record's 32-bit lengths: left unmarked, and read whole.
        if (text.size() > UINT32_MAX || n > UINT32_MAX) {
            DropMark();
            return;
        }
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        // A stable sort by package bytes keeps equal packages in catalogue order, as Rows
        // promises.
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return part(a, 0) < part(b, 0); });
        uint64_t rowsBytes = 0;
        for (size_t i = 0; i < n; ++i)
            rowsBytes += kRowHead + part(i, 2).data() + part(i, 2).size() - part(i, 0).data();
        if (!Commit(fd, [&](file::AtomicFile& file) {
                struct stat st {};
                // Taken inside the write so the line describes the catalogue as it is at each
                // attempt.
                if (::fstat(fd, &st) != 0)
                    return false;
                Out out(file);
                out.Put(Line(st));
                // rowsBytes is computed ahead of the rows, so it must equal what the PutRow calls
                // below write; Of checks the mark's size against it.
                const uint64_t header[4] = {index.headLength_, n, index.end_, rowsBytes};
                out.Put(Bytes(header, 4));
                out.Put(Bytes(index.hashes_.data(), n));
                out.Put(Bytes(index.idHashes_.data(), n));
                out.Put(Bytes(index.offsets_.data(), n));
                for (uint32_t i : order)
                    PutRow(out, i, {part(i, 0), part(i, 1), part(i, 2)});
                return out.Flush();
            }))
            DropMark();
    }
};

void WriteMark(int fd, const Index& index) {
    MarkWriter::Write(fd, index);
}

void DropMark() {
    ::unlink(Path().c_str());
}

std::optional<Marked> Marked::Of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // O_NOFOLLOW refuses a symbolic link in the mark's place, and O_NONBLOCK keeps the open from
    // waiting on a FIFO.
    auto mark = file::Open(Path(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!mark)
        return std::nullopt;
    // The owner's own, and no one else's to change: anything else proves nothing.
    struct stat own {};
    if (::fstat(mark->get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != paths::Get().owner ||
        (own.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    // A change of the same size within one time-stamp step of the mark would leave the file's times
    // as the mark says them: the mark counts only for a file older than it by more than that step.
    if (Nanos(own.st_mtim) - Nanos(st.st_ctim) <= TimeStep(st, own))
        return std::nullopt;
    char buf[kMaxLine + kHeader];
    // One read covers the line and the header; a short or failed read leaves too few bytes to pass
    // the check below.
    auto got = file::ReadAt(mark->get(), 0, buf, sizeof buf, Path());
    const std::string_view said(buf, got ? *got : 0);
    const std::string line = Line(st);
    if (!said.starts_with(line) || said.size() < line.size() + kHeader)
        return std::nullopt;
    uint64_t header[4] = {};
    std::memcpy(header, said.data() + line.size(), kHeader);
    Marked m;
    m.at_ = line.size() + kHeader;
    m.headLength_ = header[0];
    m.count_ = header[1];
    m.end_ = header[2];
    m.rowsBytes_ = header[3];
    m.size_ = static_cast<uint64_t>(st.st_size);
    const auto markSize = static_cast<uint64_t>(own.st_size);
    // Every entry takes two bytes and a separator at least; the sections fill the rest of the mark.
    if (m.headLength_ > m.end_ || m.end_ + 2 > m.size_ || m.count_ > m.size_ / 3 || m.rowsBytes_ > markSize ||
        markSize != m.at_ + 16 * m.count_ + m.rowsBytes_)
        return std::nullopt;
    m.mark_ = std::move(*mark);
    return m;
}

// First scans the section 16384 hashes per read and collects equal ones; a match means only an
// equal hash. Then each match's offset and the next one give its span.
std::optional<std::vector<Spot>> Marked::Matching(uint64_t section, uint32_t hash) const {
    std::vector<Spot> found;
    std::vector<uint32_t> piece(kPiece / sizeof(uint32_t));
    for (uint64_t first = 0; first < count_; first += piece.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), count_ - first));
        auto got = file::ReadAt(mark_.get(), section + first * 4, reinterpret_cast<char*>(piece.data()),
                                n * 4, Path());
        if (!got || *got != n * 4)
            return std::nullopt;
        for (size_t j = 0; j < n; ++j) {
            if (piece[j] == hash)
                found.push_back({first + j, 0, 0});
        }
    }
    const Sections s(at_, count_);
    for (Spot& place : found) {
        uint64_t bounds[2] = {0, 0};
        const bool last = place.index + 1 == count_;
        const size_t want = last ? 8 : 16;
        auto got = file::ReadAt(mark_.get(), s.offsets + place.index * 8, reinterpret_cast<char*>(bounds),
                                want, Path());
        if (!got || *got != want)
            return std::nullopt;
        // An entry ends one byte before the next one begins, or at end_ for the last. Example:
        // offsets 100 and 150 give length 49.
        const uint64_t stop = last ? end_ : bounds[1] - 1;
        // Spans before the head, past end_ or under two bytes make the whole answer unreadable
        // rather than being skipped.
        if (bounds[0] < headLength_ || stop > end_ || stop < bounds[0] + 2)
            return std::nullopt;
        place.offset = bounds[0];
        place.length = stop - bounds[0];
    }
    return found;
}

std::optional<std::vector<Spot>> Marked::OfPackage(std::string_view package) const {
    return Matching(Sections(at_, count_).hashes, PackageHash(package));
}

std::optional<std::vector<Spot>> Marked::OfId(int64_t id) const {
    return Matching(Sections(at_, count_).idHashes, IdHash(id));
}

namespace {

// Hands on each row of a rows section read a piece at a time; false when it is cut short.
template <class Take>
bool EachRow(int fd, uint64_t from, uint64_t bytes, Take take) {
    // Unused bytes move to the front before each refill, so a row longer than one piece grows the
    // buffer across reads.
    std::string buf;
    uint64_t read = 0;
    size_t pos = 0;
    for (;;) {
        // A whole row in the buffer from pos?
        while (buf.size() - pos >= kRowHead) {
            uint32_t head[4];
            std::memcpy(head, buf.data() + pos, kRowHead);
            // Summed in 64 bits so three 32-bit lengths cannot overflow.
            const uint64_t size = kRowHead + uint64_t{head[1]} + head[2] + head[3];
            if (buf.size() - pos < size)
                break;
            const std::string_view text(buf.data() + pos + kRowHead, size - kRowHead);
            take(head[0],
                 Row{text.substr(0, head[1]), text.substr(head[1], head[2]), text.substr(head[1] + head[2])},
                 size);
            pos += size;
        }
        // Everything is read; any leftover bytes are a cut-off row, and that counts as a failure.
        if (read == bytes)
            return pos == buf.size();
        buf.erase(0, pos);
        pos = 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, bytes - read));
        const size_t had = buf.size();
        buf.resize(had + n);
        auto got = file::ReadAt(fd, from + read, buf.data() + had, n, Path());
        if (!got || *got != n)
            return false;
        read += n;
    }
}

}  // namespace

bool Marked::Rows(const std::function<void(const Row&)>& take) const {
    uint64_t rows = 0;
    const bool whole =
        EachRow(mark_.get(), Sections(at_, count_).rows, rowsBytes_, [&](uint32_t, const Row& row, uint64_t) {
            take(row);
            ++rows;
        });
    // Holds only when the section parses exactly and yields count_ rows.
    return whole && rows == count_;
}

void Marked::Replaced(int fd, const Spot& at, uint64_t length, int64_t id, const Row& row) const {
    // Entries after the replaced one move by delta; the replaced one still starts at the same
    // offset.
    const int64_t delta = static_cast<int64_t>(length) - static_cast<int64_t>(at.length);
    const Sections s(at_, count_);
    const bool ok = Commit(fd, [&](file::AtomicFile& file) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return false;
        Out out(file);
        out.Put(Line(st));
        uint64_t header[4] = {headLength_, count_, end_ + static_cast<uint64_t>(delta), rowsBytes_};
        out.Put(Bytes(header, 4));
        // The three sections of numbers, each with the one entry changed.
        std::vector<char> piece(kPiece);
        for (uint64_t section : {s.hashes, s.idHashes, s.offsets}) {
            const uint64_t width = section == s.offsets ? 8 : 4, bytes = width * count_;
            for (uint64_t done = 0; done < bytes;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - done));
                auto got = file::ReadAt(mark_.get(), section + done, piece.data(), n, Path());
                if (!got || *got != n)
                    return false;
                // Pieces of 64 KiB are multiples of both widths, so each piece holds whole values
                // and i runs over the entries inside it.
                for (uint64_t i = done / width; i < (done + n) / width; ++i) {
                    char* v = piece.data() + (i * width - done);
                    if (section == s.offsets && i > at.index) {
                        uint64_t offset;
                        std::memcpy(&offset, v, 8);
                        offset += static_cast<uint64_t>(delta);
                        std::memcpy(v, &offset, 8);
                    } else if (i == at.index && section != s.offsets) {
                        const uint32_t now = section == s.hashes ? PackageHash(row.package) : IdHash(id);
                        std::memcpy(v, &now, 4);
                    }
                }
                out.Put({piece.data(), n});
                done += n;
            }
        }
        // The rows: the entry's old one out, its new one in where its package sorts.
        bool placed = false, whole = true;
        uint64_t rowsBytes = 0;
        auto put = [&](uint64_t entry, const Row& r) {
            PutRow(out, entry, r);
            rowsBytes += kRowHead + r.package.size() + r.installed.size() + r.version.size();
        };
        whole = EachRow(mark_.get(), s.rows, rowsBytes_, [&](uint32_t entry, const Row& r, uint64_t) {
            // The new row goes before the first row whose package sorts after it, or with an equal
            // package and a later entry index, which keeps equal packages in catalogue order.
            if (!placed && (row.package < r.package || (row.package == r.package && at.index < entry))) {
                put(at.index, row);
                placed = true;
            }
            if (entry != at.index)
                put(entry, r);
        });
        // No row sorted after it, so it goes last.
        if (!placed)
            put(at.index, row);
        if (!whole || !out.Flush())
            return false;
        // The new row's size can differ from the old one's, so the total is known only now. The
        // header is patched in place right after the line, which has the same length because the
        // same stat was used.
        header[3] = rowsBytes;
        const std::string_view h = Bytes(header, 4);
        return ::pwrite(file.fd(), h.data(), h.size(), static_cast<off_t>(Line(st).size())) ==
               static_cast<ssize_t>(h.size());
    });
    // Without a valid new mark the old one is dropped as well, so readers check the replaced
    // catalogue whole.
    if (!ok)
        DropMark();
}

}  // namespace qor::catalogue
