#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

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

[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    std::string raw;
    bool found = false;
    const Visitor keep{[&] { found = false; },
                       [&](const Entry& e) {
                           if (e.Package == package) {
                               raw = e.Raw();
                               found = true;
                           }
                       }};
    // A catalogue checked when it was written is only skimmed for the entries that may be it.
    if (Stamped(fd.get())) {
        QOR_TRY(SkimFile(fd.get(), paths::Get().appCenterJson, package, keep));
    } else {
        QOR_TRY(ScanFile(fd.get(), paths::Get().appCenterJson, keep));
    }
    if (!found)
        return std::nullopt;
    QOR_TRY_ASSIGN(auto entry, DecodeEntry(raw));
    return std::optional(std::move(entry));
}

[[nodiscard]] Result<model::AppInfoStruct> DecodeEntry(std::string_view raw) {
    return model::DecodeAs<model::AppInfoStruct>(raw);
}

[[nodiscard]] Result<Listing> List(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    Listing listing;
    Visitor look{
        [&] { listing.listed = false; },
        [&](const Entry& e) { listing.listed = listing.listed || e.Package == package; },
        [&](std::string_view raw) {
            // Checked by the scan already: reads as it did there.
            listing.categories =
                model::DecodeAs<std::optional<std::vector<model::AppCategory>>>(raw).value_or(std::nullopt);
        }};
    auto origin = Scan(look);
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

// The catalogue being written out entry by entry: what comes before the entries, the entries,
// then what closes it, through a buffer that goes to the file a block at a time.
class Rewrite {
  public:
    Rewrite(file::AtomicFile& out, const Listing& listing, const model::AppInfoStruct& info)
        : out_(out), info_(info) {
        // The frame is the writer's own: the catalogue with an empty apps list, cut at the list.
        model::CacheFileStruct frame;
        frame.Origin = listing.origin;
        frame.Categories = listing.categories;
        frame.Apps.emplace();
        head_ = model::Encode(frame);
        head_.resize(head_.size() - 2);  // "]}"
        info_.AppUrl.clear();
    }

    // A later apps list replaces what an earlier one wrote.
    void Begin() {
        if (written_ && status_)
            status_ = out_.Truncate(0);
        written_ = false;
        buf_ = head_;
        first_ = true;
        replaced_ = false;
    }

    void Add(const Entry& e) {
        if (!status_)
            return;
        if (!first_)
            buf_.push_back(',');
        first_ = false;
        auto entry = e.Decode();
        if (!entry) {
            status_ = std::unexpected(entry.error());
            return;
        }
        if (!replaced_ && entry->Id == info_.Id) {
            replaced_ = true;
            model::EncodeTo(info_, buf_);
        } else {
            model::EncodeTo(*entry, buf_);
        }
        if (buf_.size() >= kFlush)
            Flush();
    }

    // True when an entry was replaced and the whole catalogue written.
    [[nodiscard]] Result<bool> Finish() {
        if (!status_)
            return std::unexpected(status_.error());
        if (!replaced_)
            return false;
        buf_ += "]}\n";
        Flush();
        QOR_TRY(status_);
        return true;
    }

  private:
    static constexpr size_t kFlush = 128 * 1024;

    void Flush() {
        if (status_)
            status_ = out_.Write(buf_);
        written_ = true;
        buf_.clear();
    }

    file::AtomicFile& out_;
    model::AppInfoStruct info_;
    std::string head_, buf_;
    bool first_ = true, replaced_ = false, written_ = false;
    Status status_;
};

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
    Rewrite rewrite(out, listing, info);
    QOR_TRY(ScanFile(in.get(), path, {[&] { rewrite.Begin(); }, [&](const Entry& e) { rewrite.Add(e); }}));
    QOR_TRY_ASSIGN(bool replaced, rewrite.Finish());
    if (!replaced)
        return {};  // no entry with that id: the temporary file goes, the cache stays
    QOR_TRY(out.Commit());
    // Checked as it was read, and written from what was checked: marked as checked once in place.
    Stamp(out.fd());
    return {};
}

}  // namespace qor::catalogue
