#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "internal/pkg/catalogue/mark.h"
#include "internal/pkg/catalogue/scanner.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"

namespace qor::catalogue {
namespace {

const std::string& CachePath() {
    return paths::Get().appCenterJson;
}

// The missing catalogue is told about in one place, with one message.
std::unexpected<Error> Missing() {
    logs::Println(
        "Could not resolve package lists, please check your package repositories. \n"
        "You can also use the qor-pkg update command to update the package list.");
    return Fail("No content");
}

// The cache, opened; a missing one fails with Missing's words.
Result<file::Fd> OpenCache() {
    if (!file::Exists(CachePath()))
        return Missing();
    return file::Open(CachePath(), O_RDONLY);
}

Result<model::CacheFileStruct> Decode(std::string& text) {
    model::CacheFileStruct cache;
    QOR_TRY(model::DecodeBuffer(text, cache));
    return cache;
}

// A failed read of a catalogue file told in the whole-file decoder's words, which the scanner's
// own may not be for a fault of the text: refused the same, said the same.
std::unexpected<Error> Refused(const std::string& path, Error scanned) {
    auto text = model::ReadJsonFile(path);
    if (!text)
        return std::unexpected(text.error());
    if (auto whole = Decode(*text); !whole)
        return std::unexpected(whole.error());
    return std::unexpected(std::move(scanned));
}

std::optional<std::vector<model::AppCategory>> CategoriesOf(std::string_view raw) {
    // Checked by the scan already: reads as it did there.
    return model::DecodeAs<std::optional<std::vector<model::AppCategory>>>(raw).value_or(std::nullopt);
}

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

// The entry of a placed cache at place, decoded; nothing when its bytes are not one.
std::optional<model::AppInfoStruct> EntryAt(int fd, const Spot& place) {
    std::string raw(place.length, '\0');
    auto got = file::ReadAt(fd, place.offset, raw.data(), raw.size(), CachePath());
    if (!got || *got != raw.size())
        return std::nullopt;
    auto entry = model::DecodeAs<model::AppInfoStruct>(raw);
    if (!entry)
        return std::nullopt;
    return std::move(*entry);
}

// The head of a placed cache, decoded: its origin and categories.
std::optional<model::CacheFileStruct> HeadOf(int fd, const Marked& mark) {
    std::string head(mark.headLength(), '\0');
    auto got = file::ReadAt(fd, 0, head.data(), head.size(), CachePath());
    if (!got || *got != head.size())
        return std::nullopt;
    auto frame = model::DecodeAs<model::CacheFileStruct>(head + "]}");
    if (!frame)
        return std::nullopt;
    return std::move(*frame);
}

// The entries of package in a placed cache, from the last to the first, each decoded and handed to
// take until it says it has enough. False when the index does not hold true to the file: the caller
// then reads the file whole.
template <class Take>
bool EachIndexed(int fd, const Marked& mark, std::string_view package, Take take) {
    auto found = mark.OfPackage(package);
    if (!found)
        return false;
    for (auto place = found->rbegin(); place != found->rend(); ++place) {
        auto entry = EntryAt(fd, *place);
        if (!entry)
            return false;
        if (entry->Package == package && take(std::move(*entry)))
            break;
    }
    return true;
}

// ---- writing ----

constexpr size_t kBlock = 128 * 1024;  // written at a time

// The catalogue written in the compact form, entry by entry, with its index: Place's and the
// long way of ReplaceEntry's.
class Writer {
  public:
    explicit Writer(file::AtomicFile& out) : out_(out) {}

    // A list of apps begins (a later one replaces what an earlier one wrote), behind head.
    void Begin(std::string head) {
        if (status_ && written_ > 0)
            status_ = out_.Truncate(0);
        written_ = 0;
        head_ = head;
        buf_ = std::move(head);
        index_.Start(buf_.size());
        first_ = true;
    }

    void Add(const model::AppInfoStruct& entry) {
        if (!status_)
            return;
        if (!first_)
            buf_.push_back(',');
        first_ = false;
        const uint64_t at = written_ + buf_.size();
        model::EncodeTo(entry, buf_);
        index_.Add(at, entry.Package, entry.Id, entry.IsInstalled, entry.AppVersion);
        index_.End(written_ + buf_.size());
        if (buf_.size() >= kBlock)
            Flush();
    }

    [[nodiscard]] Status Finish() {
        buf_ += "]}\n";
        Flush();
        return status_;
    }

    Status& status() { return status_; }
    const Index& index() const { return index_; }
    const std::string& head() const { return head_; }
    uint64_t written() const { return written_; }

    // The head put in front of the entries once they are written: the file is made anew.
    [[nodiscard]] Status Rehead(const std::string& head, file::AtomicFile& to) {
        QOR_TRY(to.Write(head));
        QOR_TRY(file::CopyRange(out_.fd(), head_.size(), written_ - head_.size(), to.fd(), CachePath()));
        index_.Shift(static_cast<int64_t>(head.size()) - static_cast<int64_t>(head_.size()));
        return {};
    }

  private:
    void Flush() {
        if (status_)
            status_ = out_.Write(buf_);
        written_ += buf_.size();
        buf_.clear();
    }

    file::AtomicFile& out_;
    std::string head_, buf_;
    uint64_t written_ = 0;
    bool first_ = true;
    Index index_;
    Status status_;
};

// Scans the catalogue at fd into w: every entry decoded and written, replace (when given) put in
// place of the first entry with its id, behind the listing's head or else the one of the origin and
// categories met before the apps. Gives the origin and categories the whole file holds, which a
// file that names them after its apps (or twice) holds otherwise, and an empty apps list unless
// there is none (or it is null). replaced: whether an entry had
// replace's id.
[[nodiscard]] Result<model::CacheFileStruct> WriteOut(int fd, const std::string& name, Writer& w,
                                                      const Listing* listing,
                                                      const model::AppInfoStruct* replace, bool* replaced) {
    model::CacheFileStruct frame;
    bool lists = false;
    auto begin = [&] {
        w.Begin(listing ? Head(listing->origin, listing->categories) : Head(frame.Origin, frame.Categories));
    };
    Visitor look{[&] {
                     lists = true;
                     frame.Apps.emplace();
                     begin();
                     if (replaced)
                         *replaced = false;
                 },
                 [&](const Entry& e) {
                     auto entry = e.Decode();
                     if (!entry) {
                         w.status() = std::unexpected(entry.error());
                         return;
                     }
                     const bool swap = replace && !*replaced && entry->Id == replace->Id;
                     if (swap)
                         *replaced = true;
                     w.Add(swap ? *replace : *entry);
                 },
                 [&](std::string_view raw) { frame.Categories = CategoriesOf(raw); }};
    look.onOrigin = [&](std::string_view origin) { frame.Origin = origin; };
    look.onNullApps = [&] { frame.Apps.reset(); };
    QOR_TRY_ASSIGN(frame.Origin, ScanFile(fd, name, look));
    QOR_TRY(w.status());
    if (!lists)
        begin();
    return frame;
}

// Places a catalogue written by w: the mark goes first, the file in, then its mark.
[[nodiscard]] Status Commit(file::AtomicFile& out, const Writer& w) {
    DropMark();
    QOR_TRY(out.Commit());
    WriteMark(out.fd(), w.index());
    return {};
}

// A placed catalogue copied with one entry replaced: the bytes around it are copied as they are,
// since the writer would write them so again; only the new entry is encoded. kNotPlaced when the
// file is not what its mark says: it is then written the long way.
enum class Copied { kNotPlaced, kNoSuchEntry, kSame, kWritten };

struct Replaced {
    Spot place;
    uint64_t length = 0;
};

[[nodiscard]] Result<Copied> CopyIndexed(int in, const Marked& mark, const Listing& listing,
                                         const model::AppInfoStruct& info, file::AtomicFile* out,
                                         Replaced& replaced) {
    auto found = mark.OfId(info.Id);
    if (!found)
        return Copied::kNotPlaced;
    const Spot* at = nullptr;
    std::string old;
    for (const Spot& place : *found) {
        old.assign(place.length, '\0');
        auto got = file::ReadAt(in, place.offset, old.data(), old.size(), CachePath());
        if (!got || *got != old.size())
            return Copied::kNotPlaced;
        auto entry = model::DecodeAs<model::AppInfoStruct>(old);
        if (!entry)
            return Copied::kNotPlaced;
        if (entry->Id == info.Id) {
            at = &place;
            break;
        }
    }
    if (!at)
        return Copied::kNoSuchEntry;
    auto head = HeadOf(in, mark);
    if (!head || Head(head->Origin, head->Categories) != Head(listing.origin, listing.categories))
        return Copied::kNotPlaced;
    std::string entry;
    model::EncodeTo(info, entry);
    if (entry == old)
        return Copied::kSame;
    if (!out)
        return Copied::kWritten;
    const uint64_t after = at->offset + at->length;
    QOR_TRY(file::CopyRange(in, 0, at->offset, out->fd(), CachePath()));
    QOR_TRY(out->Write(entry));
    QOR_TRY(file::CopyRange(in, after, mark.end() - after, out->fd(), CachePath()));
    QOR_TRY(out->Write("]}\n"));
    replaced = {*at, entry.size()};
    return Copied::kWritten;
}

}  // namespace

[[nodiscard]] Result<model::CacheFileStruct> Load() {
    if (!file::Exists(CachePath()))
        return Missing();
    QOR_TRY_ASSIGN(auto text, model::ReadJsonFile(CachePath()));
    return Decode(text);
}

[[nodiscard]] Result<std::string> Scan(const Visitor& visitor) {
    QOR_TRY_ASSIGN(auto fd, OpenCache());
    return ScanFile(fd.get(), CachePath(), visitor);
}

[[nodiscard]] Result<std::string> Origin() {
    return Scan({});
}

bool Indexed() {
    auto fd = file::Open(CachePath(), O_RDONLY);
    return fd && Marked::Of(fd->get()).has_value();
}

[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package) {
    QOR_TRY_ASSIGN(auto fd, OpenCache());
    if (auto mark = Marked::Of(fd.get())) {
        // The later entry counts: the first met from the end.
        std::optional<model::AppInfoStruct> last;
        if (EachIndexed(fd.get(), *mark, package, [&](model::AppInfoStruct entry) {
                last = std::move(entry);
                return true;
            }))
            return last;
    }
    std::optional<model::AppInfoStruct> found;
    Status decoded;
    QOR_TRY(ScanFile(fd.get(), CachePath(),
                     {[&] { found.reset(); },
                      [&](const Entry& e) {
                          if (e.Package != package)
                              return;
                          auto entry = e.Decode();
                          if (!entry)
                              decoded = std::unexpected(entry.error());
                          else
                              found = std::move(*entry);
                      }}));
    QOR_TRY(decoded);
    return found;
}

Status Rows(const std::function<void(const Row&)>& take) {
    QOR_TRY_ASSIGN(auto fd, OpenCache());
    if (auto mark = Marked::Of(fd.get())) {
        // Rows handed on before the mark failed to read would be handed again: only a whole
        // section counts, so the first read only counts them.
        if (mark->Rows([](const Row&) {}))
            if (mark->Rows(take))
                return {};
    }
    struct Kept {
        std::string text;
        uint32_t package, installed;  // where installed and version begin in text
    };
    std::vector<Kept> rows;
    QOR_TRY(ScanFile(fd.get(), CachePath(),
                     {[&] { rows.clear(); },
                      [&](const Entry& e) {
                          rows.push_back(Kept{
                              std::string(e.Package) + std::string(e.IsInstalled) + std::string(e.AppVersion),
                              static_cast<uint32_t>(e.Package.size()),
                              static_cast<uint32_t>(e.Package.size() + e.IsInstalled.size())});
                      }}));
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    auto package = [&](uint32_t i) { return std::string_view(rows[i].text).substr(0, rows[i].package); };
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return package(a) < package(b); });
    for (uint32_t i : order) {
        const std::string_view t = rows[i].text;
        take(Row{t.substr(0, rows[i].package), t.substr(rows[i].package, rows[i].installed - rows[i].package),
                 t.substr(rows[i].installed)});
    }
    return {};
}

[[nodiscard]] Result<Listing> List(std::string_view package) {
    QOR_TRY_ASSIGN(auto fd, OpenCache());
    Listing listing;
    if (auto mark = Marked::Of(fd.get())) {
        if (auto head = HeadOf(fd.get(), *mark)) {
            listing.origin = std::move(head->Origin);
            listing.categories = std::move(head->Categories);
            if (EachIndexed(fd.get(), *mark, package, [&](const model::AppInfoStruct&) {
                    listing.listed = true;
                    return true;
                }))
                return listing;
        }
        listing = {};
    }
    Visitor look{[&] { listing.listed = false; },
                 [&](const Entry& e) { listing.listed = listing.listed || e.Package == package; },
                 [&](std::string_view raw) { listing.categories = CategoriesOf(raw); }};
    auto origin = ScanFile(fd.get(), CachePath(), look);
    if (!origin)
        return Refused(CachePath(), origin.error());
    listing.origin = std::move(*origin);
    return listing;
}

[[nodiscard]] Status ReplaceEntry(const Listing& listing, const model::AppInfoStruct& info) {
    QOR_TRY_ASSIGN(auto in, OpenCache());
    mode_t mode = 0777;
    if (struct stat st{}; ::fstat(in.get(), &st) == 0)
        mode = st.st_mode & 07777;
    model::AppInfoStruct server = info;
    server.AppUrl.clear();

    if (auto mark = Marked::Of(in.get())) {
        Replaced replaced;
        QOR_TRY_ASSIGN(Copied copied, CopyIndexed(in.get(), *mark, listing, server, nullptr, replaced));
        if (copied == Copied::kNoSuchEntry || copied == Copied::kSame)
            return {};  // the cache stays as it is, and so does its mark
        if (copied == Copied::kWritten) {
            QOR_TRY_ASSIGN(auto out, file::AtomicFile::Create(CachePath(), mode));
            QOR_TRY_ASSIGN(copied, CopyIndexed(in.get(), *mark, listing, server, &out, replaced));
            if (copied == Copied::kWritten) {
                DropMark();
                QOR_TRY(out.Commit());
                mark->Replaced(out.fd(), replaced.place, replaced.length, server.Id,
                               Row{server.Package, server.IsInstalled, server.AppVersion});
                return {};
            }
        }
    }
    QOR_TRY_ASSIGN(auto out, file::AtomicFile::Create(CachePath(), mode));
    Writer w(out);
    bool replaced = false;
    QOR_TRY(WriteOut(in.get(), CachePath(), w, &listing, &server, &replaced));
    if (!replaced)
        return {};  // no entry with that id: the temporary file goes, the cache stays
    QOR_TRY(w.Finish());
    return Commit(out, w);
}

Status Place(const std::string& staged, const std::function<Status()>& first) {
    QOR_TRY_ASSIGN(auto in, file::Open(staged, O_RDONLY));
    auto placed = Place(in.get(), staged, first);
    if (!placed && placed.error().sys == 0)
        return Refused(staged, placed.error());
    return placed;
}

Status Place(int in, const std::string& name, const std::function<Status()>& first) {
    QOR_TRY_ASSIGN(auto out, file::AtomicFile::Create(CachePath(), 0644));
    Writer w(out);
    QOR_TRY_ASSIGN(auto frame, WriteOut(in, name, w, nullptr, nullptr, nullptr));
    QOR_TRY(w.Finish());
    if (!frame.Apps) {
        // No list, or a null one: no entries to index, and the writer writes null.
        QOR_TRY_ASSIGN(auto plain, file::AtomicFile::Create(CachePath(), 0644));
        QOR_TRY(plain.Write(model::Encode(frame) + "\n"));
        QOR_TRY(first());
        DropMark();
        return plain.Commit();
    }
    const std::string head = Head(frame.Origin, frame.Categories);
    if (head == w.head()) {
        QOR_TRY(first());
        return Commit(out, w);
    }
    // The origin or the categories came after the apps, or came again.
    QOR_TRY_ASSIGN(auto reheaded, file::AtomicFile::Create(CachePath(), 0644));
    QOR_TRY(w.Rehead(head, reheaded));
    QOR_TRY(first());
    return Commit(reheaded, w);
}

}  // namespace qor::catalogue
