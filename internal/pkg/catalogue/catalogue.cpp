#include "internal/pkg/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/pkg/catalogue/skim.h"
#include "internal/pkg/catalogue/stamp.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/util/eintr.h"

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

namespace {

// Scans the cache open at fd, or only skims it for package when its mark says it was checked whole.
[[nodiscard]] Result<std::string> Read(int fd, std::string_view package, const Visitor& visitor) {
    if (StampOf(fd) != Mark::kNone)
        return SkimFile(fd, paths::Get().appCenterJson, package, visitor);
    return ScanFile(fd, paths::Get().appCenterJson, visitor);
}

}  // namespace

[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    std::string raw;
    bool found = false;
    QOR_TRY(Read(fd.get(), package,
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

[[nodiscard]] Result<Listing> List(std::string_view package) {
    if (!file::Exists(paths::Get().appCenterJson))
        return Missing();
    QOR_TRY_ASSIGN(auto fd, file::Open(paths::Get().appCenterJson, O_RDONLY));
    Listing listing;
    Visitor look{
        [&] { listing.listed = false; },
        [&](const Entry& e) { listing.listed = listing.listed || e.Package == package; },
        [&](std::string_view raw) {
            // Checked by the scan already: reads as it did there.
            listing.categories =
                model::DecodeAs<std::optional<std::vector<model::AppCategory>>>(raw).value_or(std::nullopt);
        }};
    auto origin = Read(fd.get(), package, look);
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

constexpr size_t kBlock = 128 * 1024;

// The frame of a catalogue as the writer writes it: everything before its first entry.
std::string Head(const Listing& listing) {
    model::CacheFileStruct frame;
    frame.Origin = listing.origin;
    frame.Categories = listing.categories;
    frame.Apps.emplace();
    std::string head = model::Encode(frame);
    head.resize(head.size() - 2);  // "]}"
    return head;
}

// What goes to the new file, a block at a time.
class Output {
  public:
    explicit Output(file::AtomicFile& out) : out_(out) {}
    std::string& Text() { return buf_; }
    [[nodiscard]] Status Flush(bool always = false) {
        if (buf_.size() < kBlock && !always)
            return {};
        written_ = written_ || !buf_.empty();
        auto st = out_.Write(buf_);
        buf_.clear();
        return st;
    }
    // Back to an empty file.
    [[nodiscard]] Status Restart() {
        buf_.clear();
        if (!written_)
            return {};
        written_ = false;
        return out_.Truncate(0);
    }

  private:
    file::AtomicFile& out_;
    std::string buf_;
    bool written_ = false;
};

// The catalogue written out entry by entry, each re-encoded from what the scanner read.
class Rewrite {
  public:
    Rewrite(Output& out, const Listing& listing, const model::AppInfoStruct& info)
        : out_(out), head_(Head(listing)), info_(info) {}

    // A later apps list replaces what an earlier one wrote.
    void Begin() {
        if (status_)
            status_ = out_.Restart();
        out_.Text() = head_;
        first_ = true;
        replaced_ = false;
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
        if (!replaced_ && entry->Id == info_.Id) {
            replaced_ = true;
            model::EncodeTo(info_, out_.Text());
        } else {
            model::EncodeTo(*entry, out_.Text());
        }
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

  private:
    Output& out_;
    std::string head_;
    const model::AppInfoStruct& info_;
    bool first_ = true, replaced_ = false;
    Status status_;
};

// A catalogue in the writer's compact form throughout, copied with one entry replaced: the other
// entries are measured and copied as they are, since the writer would write them so again.
enum class Copied { kNotCompact, kNoSuchEntry, kWritten };

class CompactCopy {
  public:
    CompactCopy(int in, Output& out) : in_(in), out_(out) {}

    [[nodiscard]] Result<Copied> Run(const std::string& head, const model::AppInfoStruct& info) {
        QOR_TRY(Want(head.size()));
        if (end_ - pos_ < head.size() || std::string_view(buf_.data() + pos_, head.size()) != head)
            return Copied::kNotCompact;
        out_.Text() = head;
        pos_ += head.size();
        // Each entry of the compact form begins with its id.
        const std::string idFirst = "{\"id\":" + std::to_string(info.Id) + ",";
        bool replaced = false;
        for (bool first = true;; first = false) {
            int c = 0;
            QOR_TRY(Next(&c));
            if (c == ']')
                break;
            if (!first) {
                if (c != ',')
                    return Copied::kNotCompact;
                out_.Text().push_back(',');
                ++pos_;
                QOR_TRY(Next(&c));
            }
            if (c != '{')
                return Copied::kNotCompact;
            ObjectEnd measure;
            size_t off = 0, length = 0;
            while (!measure.Find(buf_.data() + pos_, end_ - pos_, eof_, off, &length)) {
                if (eof_)
                    return Copied::kNotCompact;
                QOR_TRY(Fill());
            }
            const std::string_view raw(buf_.data() + pos_, length);
            if (!replaced && raw.starts_with(idFirst)) {
                replaced = true;
                model::EncodeTo(info, out_.Text());
            } else {
                out_.Text().append(raw);
            }
            pos_ += length;
            QOR_TRY(out_.Flush());
        }
        ++pos_;
        int c = 0;
        QOR_TRY(Next(&c));
        if (c != '}')
            return Copied::kNotCompact;
        ++pos_;
        for (;;) {
            QOR_TRY(Next(&c));
            if (c < 0)
                break;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return Copied::kNotCompact;
            ++pos_;
        }
        if (!replaced)
            return Copied::kNoSuchEntry;
        out_.Text() += "]}\n";
        QOR_TRY(out_.Flush(true));
        return Copied::kWritten;
    }

  private:
    // Reads a block behind what is unread.
    [[nodiscard]] Status Fill() {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (buf_.size() - end_ < kBlock)
            buf_.resize(std::max(buf_.size() * 2, end_ + kBlock));
        ssize_t n = util::RetryOnEintr([&] { return ::read(in_, buf_.data() + end_, kBlock); });
        if (n < 0)
            return SysFail("read", paths::Get().appCenterJson);
        eof_ = n == 0;
        end_ += static_cast<size_t>(n);
        return {};
    }

    [[nodiscard]] Status Want(size_t n) {
        while (end_ - pos_ < n && !eof_)
            QOR_TRY(Fill());
        return {};
    }

    // The byte at pos_, -1 at the end of the file.
    [[nodiscard]] Status Next(int* c) {
        QOR_TRY(Want(1));
        *c = pos_ < end_ ? static_cast<unsigned char>(buf_[pos_]) : -1;
        return {};
    }

    int in_;
    Output& out_;
    std::string buf_;
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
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
    Output text(out);
    model::AppInfoStruct server = info;
    server.AppUrl.clear();

    Copied copied = Copied::kNotCompact;
    if (StampOf(in.get()) == Mark::kCompact) {
        QOR_TRY_ASSIGN(copied, CompactCopy(in.get(), text).Run(Head(listing), server));
        if (copied == Copied::kNotCompact) {
            // Not the form its mark says after all: written the long way.
            if (::lseek(in.get(), 0, SEEK_SET) != 0)
                return SysFail("seek", path);
            QOR_TRY(text.Restart());
        }
    }
    if (copied == Copied::kNotCompact) {
        Rewrite rewrite(text, listing, server);
        QOR_TRY(
            ScanFile(in.get(), path, {[&] { rewrite.Begin(); }, [&](const Entry& e) { rewrite.Add(e); }}));
        QOR_TRY_ASSIGN(bool replaced, rewrite.Finish());
        copied = replaced ? Copied::kWritten : Copied::kNoSuchEntry;
    }
    if (copied == Copied::kNoSuchEntry)
        return {};  // no entry with that id: the temporary file goes, the cache stays
    QOR_TRY(out.Commit());
    // Checked as it was read, and written from what was checked in the writer's own form.
    Stamp(out.fd(), Mark::kCompact);
    return {};
}

}  // namespace qor::catalogue
