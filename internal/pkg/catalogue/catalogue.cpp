#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/pkg/catalogue/stamp.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"

namespace qor::catalogue {
namespace {

// The missing catalogue is told about in one place, with one message.
std::unexpected<Error> Missing() {
    logs::Println(
        "Could not resolve package lists, please check your package repositories. \n"
        "You can also use the qor-pkg update command to update the package list.");
    return Fail("No content");
}

}  // namespace

[[nodiscard]] Result<model::CacheFileStruct> Load() {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto text, model::ReadJsonFile(paths::Get().appCenterJson));
    return Decode(text);
}

bool Indexed() {
    auto fd = file::Open(paths::Get().appCenterJson, O_RDONLY);
    return fd && StampOf(fd->get()).mark == Mark::kCompact;
}

Result<model::CacheFileStruct> Decode(std::string& text) {
    model::CacheFileStruct cache;
    QOR_TRY(model::DecodeBuffer(text, cache));
    return cache;
}

[[nodiscard]] Result<std::string> Scan(const Visitor& visitor) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    return ScanFile(fd.get(), paths::Get().appCenterJson, visitor);
}

[[nodiscard]] Result<std::string> Origin() {
    return Scan({});
}

namespace {

// Scans the cache open at fd, or only skims it for package when its mark says it was checked whole.
[[nodiscard]] Result<std::string> Read(int fd, Mark mark, std::string_view package, const Visitor& visitor) {
    if (mark != Mark::kNone)
        return SkimFile(fd, paths::Get().appCenterJson, package, visitor);
    return ScanFile(fd, paths::Get().appCenterJson, visitor);
}

// The entry of a compact cache at place, decoded; nothing when its bytes are not one.
std::optional<model::AppInfoStruct> EntryAt(int fd, const Place& place) {
    std::string raw(place.length, '\0');
    auto got = file::ReadAt(fd, place.offset, raw.data(), raw.size(), paths::Get().appCenterJson);
    if (!got || *got != raw.size())
        return std::nullopt;
    auto entry = DecodeEntry(raw);
    if (!entry)
        return std::nullopt;
    return std::move(*entry);
}

// The entries of package in a compact cache, from the last to the first, each decoded and handed
// to take until it says it has enough. False when the index does not hold true to the file: the
// caller then reads the file whole.
template <class Take>
bool EachIndexed(int fd, const MarkedIndex& index, std::string_view package, Take take) {
    auto found = index.OfPackage(package);
    if (!found)
        return false;
    for (auto place = found->places.rbegin(); place != found->places.rend(); ++place) {
        auto entry = EntryAt(fd, *place);
        if (!entry)
            return false;
        if (entry->Package == package && take(std::move(*entry)))
            break;
    }
    return true;
}

}  // namespace

[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    const Stamped stamped = StampOf(fd.get());
    if (stamped.mark == Mark::kCompact) {
        // The later entry counts: the first met from the end.
        std::optional<model::AppInfoStruct> last;
        if (EachIndexed(fd.get(), *stamped.index, package, [&](model::AppInfoStruct entry) {
                last = std::move(entry);
                return true;
            }))
            return last;
    }
    std::string raw;
    bool found = false;
    QOR_TRY(Read(fd.get(), stamped.mark == Mark::kCompact ? Mark::kNone : stamped.mark, package,
                 {[&] { found = false; },
                  [&](const Entry& e) {
                      if (e.Package == package) {
                          raw = e.Raw();
                          found = true;
                      }
                  }}));
    if (!found)
        return std::nullopt;
    QOR_TRY_ASSIGN(auto entry, DecodeEntry(raw));
    return std::optional(std::move(entry));
}

[[nodiscard]] Result<model::AppInfoStruct> DecodeEntry(std::string_view raw) {
    return model::DecodeAs<model::AppInfoStruct>(raw);
}

namespace {

// The frame of a catalogue as the writer writes it: everything before its first entry.
std::string Head(const std::string& origin,
                 const std::optional<std::vector<model::AppCategory>>& categories) {
    model::CacheFileStruct frame;
    frame.Origin = origin;
    frame.Categories = categories;
    frame.Apps.emplace();
    std::string head = model::Encode(frame);
    head.resize(head.size() - 2);  // "]}"
    return head;
}

// The head of a compact cache: its bytes, which the writer wrote from its origin and categories.
std::optional<std::string> HeadOf(int fd, const MarkedIndex& index) {
    std::string head(index.headLength(), '\0');
    auto got = file::ReadAt(fd, 0, head.data(), head.size(), paths::Get().appCenterJson);
    if (!got || *got != head.size())
        return std::nullopt;
    return head;
}

// List for a compact cache, from its head and the entries its index names for package.
bool ListIndexed(int fd, const MarkedIndex& index, std::string_view package, Listing& listing) {
    auto head = HeadOf(fd, index);
    if (!head)
        return false;
    auto frame = model::DecodeAs<model::CacheFileStruct>(*head + "]}");
    if (!frame)
        return false;
    listing.origin = std::move(frame->Origin);
    listing.categories = std::move(frame->Categories);
    return EachIndexed(fd, index, package, [&](const model::AppInfoStruct&) {
        listing.listed = true;
        return true;
    });
}

}  // namespace

Result<std::optional<Index>> Check(const std::string& path) {
    QOR_TRY_ASSIGN(auto fd, file::Open(path, O_RDONLY));
    Index index;
    bool compact = true;
    int lists = 0;
    uint64_t next = 0;  // where the last entry ended
    std::optional<std::vector<model::AppCategory>> categories;
    std::string encoded;
    Visitor look{
        [&] {
            ++lists;
            index = {};
        },
        [&](const Entry& e) {
            if (!compact)
                return;
            // Checked by the scan already: decodes.
            auto entry = e.Decode();
            const std::string_view raw = e.Raw();
            const uint64_t at = e.Offset();
            encoded.clear();
            if (entry)
                model::EncodeTo(*entry, encoded);
            // One byte between two entries of a valid list is their comma.
            compact = entry && encoded == raw && (index.lengths.empty() || at == next + 1);
            if (index.lengths.empty())
                index.headLength = at;
            if (compact)
                index.Add(raw.size(), entry->Package, entry->Id);
            next = at + raw.size();
        },
        [&](std::string_view raw) {
            categories =
                model::DecodeAs<std::optional<std::vector<model::AppCategory>>>(raw).value_or(std::nullopt);
        }};
    QOR_TRY_ASSIGN(auto origin, ScanFile(fd.get(), path, look));
    if (!compact || lists != 1)
        return std::nullopt;
    // The frame around the entries, as the writer writes it: the head before them, "]}" after.
    const std::string head = Head(origin, categories);
    if (index.lengths.empty())
        index.headLength = next = head.size();
    struct stat st {};
    if (index.headLength != head.size() || ::fstat(fd.get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < next)
        return std::nullopt;
    std::string frame(head.size(), '\0');
    QOR_TRY_ASSIGN(size_t got, file::ReadAt(fd.get(), 0, frame.data(), frame.size(), path));
    // What follows the entries: "]}", then only blanks to the end (a few, or it is no form of ours).
    const uint64_t rest = static_cast<uint64_t>(st.st_size) - next;
    if (got != frame.size() || frame != head || rest > 4096)
        return std::nullopt;
    std::string tail(static_cast<size_t>(rest), '\0');
    QOR_TRY_ASSIGN(got, file::ReadAt(fd.get(), next, tail.data(), tail.size(), path));
    while (!tail.empty() &&
           (tail.back() == '\n' || tail.back() == ' ' || tail.back() == '\r' || tail.back() == '\t'))
        tail.pop_back();
    if (got != rest || tail != "]}")
        return std::nullopt;
    return index;
}

[[nodiscard]] Result<Listing> List(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    Listing listing;
    Stamped stamped = StampOf(fd.get());
    if (stamped.mark == Mark::kCompact) {
        if (ListIndexed(fd.get(), *stamped.index, package, listing))
            return listing;
        stamped.mark = Mark::kNone;
        listing = {};
    }
    Visitor look{
        [&] { listing.listed = false; },
        [&](const Entry& e) { listing.listed = listing.listed || e.Package == package; },
        [&](std::string_view raw) {
            // Checked by the scan already: reads as it did there.
            listing.categories =
                model::DecodeAs<std::optional<std::vector<model::AppCategory>>>(raw).value_or(std::nullopt);
        }};
    auto origin = Read(fd.get(), stamped.mark, package, look);
    if (!origin) {
        // Told in the whole-file decoder's words, which the reader's own may not be for a fault
        // of the text: refused the same, said the same.
        if (auto whole = Load(); !whole)
            return std::unexpected(whole.error());
        return std::unexpected(origin.error());
    }
    listing.origin = std::move(*origin);
    return listing;
}

namespace {

constexpr size_t kBlock = 128 * 1024;  // written at a time

// What goes to the new file, a block at a time.
class Output {
  public:
    explicit Output(file::AtomicFile& out) : out_(out) {}
    std::string& Text() { return buf_; }
    [[nodiscard]] Status Flush(bool always = false) {
        if (buf_.size() < kBlock && !always)
            return {};
        QOR_TRY(out_.Write(buf_));
        written_ += buf_.size();
        buf_.clear();
        return {};
    }
    // Back to an empty file.
    [[nodiscard]] Status Restart() {
        buf_.clear();
        if (written_ == 0)
            return {};
        written_ = 0;
        return out_.Truncate(0);
    }
    // Where the next byte goes in the file.
    uint64_t Position() const { return written_ + buf_.size(); }

  private:
    file::AtomicFile& out_;
    std::string buf_;
    uint64_t written_ = 0;
};

// The catalogue written out entry by entry, each re-encoded from what the scanner read.
class Rewrite {
  public:
    Rewrite(Output& out, const Listing& listing, const model::AppInfoStruct& info)
        : out_(out), head_(Head(listing.origin, listing.categories)), info_(info) {}

    // A later apps list replaces what an earlier one wrote.
    void Begin() {
        if (status_)
            status_ = out_.Restart();
        out_.Text() = head_;
        first_ = true;
        replaced_ = false;
        index_ = {};
        index_.headLength = head_.size();
    }

    void Add(const Entry& e) {
        if (!status_)
            return;
        if (!first_)
            out_.Text().push_back(',');
        first_ = false;
        auto entry = e.Decode();
        if (!entry) {
            status_ = std::unexpected(entry.error());
            return;
        }
        const bool replace = !replaced_ && entry->Id == info_.Id;
        replaced_ = replaced_ || replace;
        const model::AppInfoStruct& written = replace ? info_ : *entry;
        const uint64_t at = out_.Position();
        model::EncodeTo(written, out_.Text());
        index_.Add(out_.Position() - at, written.Package, written.Id);
        status_ = out_.Flush();
    }

    // True when an entry was replaced and the whole catalogue written.
    [[nodiscard]] Result<bool> Finish() {
        QOR_TRY(status_);
        if (!replaced_)
            return false;
        out_.Text() += "]}\n";
        QOR_TRY(out_.Flush(true));
        return true;
    }

    // Where each entry was written.
    const Index& Written() const { return index_; }

  private:
    Output& out_;
    std::string head_;
    const model::AppInfoStruct& info_;
    bool first_ = true, replaced_ = false;
    Index index_;
    Status status_;
};

// A compact catalogue copied with one entry replaced: the bytes around it are copied as they are,
// since the writer would write them so again; only the new entry is encoded. kNotCompact when the
// file is not what its index says: it is then written the long way.
enum class Copied { kNotCompact, kNoSuchEntry, kWritten };

// Where the copy put the new entry.
struct Replaced {
    Place place;
    uint64_t length = 0;
};

[[nodiscard]] Result<Copied> CopyIndexed(int in, const MarkedIndex& index, const Listing& listing,
                                         const model::AppInfoStruct& info, file::AtomicFile& out,
                                         Replaced& replaced) {
    const std::string& path = paths::Get().appCenterJson;
    auto found = index.OfId(info.Id);
    if (!found)
        return Copied::kNotCompact;
    const Place* at = nullptr;
    for (const Place& place : found->places) {
        auto entry = EntryAt(in, place);
        if (!entry)
            return Copied::kNotCompact;
        if (entry->Id == info.Id) {
            at = &place;
            break;
        }
    }
    if (!at)
        return Copied::kNoSuchEntry;
    auto head = HeadOf(in, index);
    if (!head || *head != Head(listing.origin, listing.categories))
        return Copied::kNotCompact;
    std::string entry;
    model::EncodeTo(info, entry);
    const uint64_t after = at->offset + at->length;
    QOR_TRY(file::CopyRange(in, 0, at->offset, out.fd(), path));
    QOR_TRY(out.Write(entry));
    QOR_TRY(file::CopyRange(in, after, found->end - after, out.fd(), path));
    QOR_TRY(out.Write("]}\n"));
    replaced = {*at, entry.size()};
    return Copied::kWritten;
}

}  // namespace

[[nodiscard]] Status ReplaceEntry(const Listing& listing, const model::AppInfoStruct& info) {
    const std::string& path = paths::Get().appCenterJson;
    if (!file::Exists(path))
        return Missing();
    QOR_TRY_ASSIGN(auto in, file::Open(path, O_RDONLY));
    mode_t mode = 0777;
    if (struct stat st{}; ::fstat(in.get(), &st) == 0)
        mode = st.st_mode & 07777;
    QOR_TRY_ASSIGN(auto out, file::AtomicFile::Create(path, mode));
    model::AppInfoStruct server = info;
    server.AppUrl.clear();

    Copied copied = Copied::kNotCompact;
    const Stamped stamped = StampOf(in.get());
    Replaced replaced;
    if (stamped.mark == Mark::kCompact) {
        QOR_TRY_ASSIGN(copied, CopyIndexed(in.get(), *stamped.index, listing, server, out, replaced));
    }
    if (copied != Copied::kNotCompact) {
        if (copied == Copied::kNoSuchEntry)
            return {};  // no entry with that id: the temporary file goes, the cache stays
        QOR_TRY(out.Commit());
        stamped.index->StampReplaced(out.fd(), replaced.place, replaced.length, server.Package, server.Id);
        return {};
    }
    Output text(out);
    Rewrite rewrite(text, listing, server);
    QOR_TRY(ScanFile(in.get(), path, {[&] { rewrite.Begin(); }, [&](const Entry& e) { rewrite.Add(e); }}));
    QOR_TRY_ASSIGN(bool written, rewrite.Finish());
    if (!written)
        return {};
    QOR_TRY(out.Commit());
    // Checked as it was read, and written from what was checked in the writer's own form.
    Stamp(out.fd(), Mark::kCompact, &rewrite.Written());
    return {};
}

}  // namespace qor::catalogue
