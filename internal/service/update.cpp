#include "internal/service/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/compress/zip.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/condition.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/scope.h"
#include "internal/service/download_record.h"

namespace qor::service {
namespace {

constexpr const char* kUsage =
    "usage:\n qor-pkg [update|-u] \t\t  Update remote qorVix package list to local.\n\noptional arguments:\n "
    "-h, "
    "help   show this help message\n";
constexpr const char* kWrongParameter = "qor-pkg [update] : Please enter the correct parameter\n";

constexpr const char* kCatalogueName = "appcenter.json";

constexpr const char* kUnzipFailed = "qor-pkg update failed: unzip file cache.zip failed！";

// Says why an unpacking failed, then that it did; returns the failure.
std::unexpected<Error> UnzipFailed(Error why) {
    logs::Println(why.text);
    logs::Println(kUnzipFailed);
    return std::unexpected(std::move(why));
}

// The unpacked catalogue is taken only when it is a whole file that reads as a catalogue; it is
// put in place in the writer's own form, marked.
[[nodiscard]] Status PlaceCatalogue(const std::string& path, const std::function<Status()>& first) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return Fail("the archive holds no " + std::string(kCatalogueName));
    if (!S_ISREG(st.st_mode))
        return Fail("the archive's " + std::string(kCatalogueName) + " is not a file");
    auto placed = catalogue::Place(path, first);
    if (!placed && placed.error().sys == 0)
        return Fail("the archive's " + std::string(kCatalogueName) +
                    " is no catalogue: " + placed.error().text);
    return placed;
}

// Places the archive's catalogue as it is inflated: the archive is unpacked (options) on a thread
// of its own, the catalogue through a pipe to this one, which checks and writes it meanwhile; first
// runs once both are done. False, with nothing changed, when the unpacking or the catalogue failed
// before first ran: the plain way then says why in its own words. An error once first has run.
[[nodiscard]] Result<bool> PlaceInflating(int archive, const std::string& staging,
                                          compress::UnzipOptions options,
                                          const std::function<Status()>& first) {
    options.divert = kCatalogueName;
    compress::Inflating inflating(archive, paths::Get().cacheZip, staging, options);
    if (!inflating.started())
        return false;
    bool ran = false;
    auto placed = catalogue::Place(inflating.reader(), kCatalogueName, [&]() -> Status {
        QOR_TRY(inflating.Finish());
        ran = true;
        return first();
    });
    // A reader that stopped early leaves the unpacking to a closed pipe, which ends it.
    inflating.StopReading();
    (void)inflating.Finish();
    if (placed)
        return true;
    if (!ran)
        return false;
    return std::unexpected(placed.error());
}

// Whether name is one of the copies logrotate keeps of the log named base: "base.N" and "base.N.gz".
bool IsRotatedLog(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || name.size() <= base.size() + 1 || name[base.size()] != '.')
        return false;
    std::string_view n = name.substr(base.size() + 1);
    if (n.ends_with(".gz"))
        n.remove_suffix(3);
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[nodiscard]] Status UpdateWith(const model::UpdateCacheRequest& request) {
    QOR_TRY_ASSIGN(auto answer, sendUpdateCacheRequest(request));

    Result<file::Fd> archive = [&]() -> Result<file::Fd> {
        QOR_TRY(file::EnsureTempDir());
        return DownloadFile(answer.address, paths::Get().cacheZip, answer.source);
    }();
    if (!archive) {
        // A refused status has said so in its own words already; anything else (the temporary
        // directory, the archive's name in it, the transfer) is said here.
        if (archive.error().text != kFileDownloadFailed)
            logs::Println(archive.error().text);
        logs::Println("qor-pkg update failed: download file " + std::string("cache.zip") + " failed！");
        return std::unexpected(archive.error());
    }
    // The downloaded archive goes on every way out once it is there. Its name stands in a directory
    // every user shares: what is unpacked is read through the descriptor it was written through.
    util::ScopeExit removeArchive([] { ::unlink(paths::Get().cacheZip.c_str()); });

    std::vector<std::string> keep;
    for (const std::string& kept : {paths::Get().lockFile, paths::Get().infoLog, paths::Get().lastOperateLog,
                                    paths::Get().catalogueMark})
        keep.push_back(util::GetFileNameByUrl(kept));
    // Unpacked beside the state first and moved in afterwards: an update cut off at any moment (a
    // Ctrl-C, a full disk, a damaged archive) leaves the old catalogue or the new one, whole, never
    // none or half of one. What is left of the unpacking directory goes on every way out.
    auto stagingDir = file::TempDir::Make(paths::Get().updateStaging);
    if (!stagingDir)
        return UnzipFailed(stagingDir.error());
    const std::string& staging = stagingDir->path();
    // Root's alone to change, like the directory: the catalogue names the server root installs from.
    compress::UnzipOptions options;
    options.file = 0644;
    options.dir = 0755;
    options.strict = true;
    const std::string stagingName = util::GetFileNameByUrl(staging);
    const std::string infoLogName = util::GetFileNameByUrl(paths::Get().infoLog);
    const std::string placing =
        util::GetFileNameByUrl(file::AtomicFile::Template(paths::Get().appCenterJson));
    // The new catalogue is checked and written beside the old one, the state directory cleared, and
    // then it takes the old one's place in one rename. Of the archive only the catalogue is taken:
    // the state directory holds the tool's own files, and what else the archive brings goes with
    // the unpacking directory.
    auto clear = [&]() -> Status {
        return file::RemoveChildFilesExcept(paths::Get().stateDir, [&](const std::string& name) {
            return name == stagingName || name == kCatalogueName || file::FitsTemplate(name, placing) ||
                   IsRotatedLog(name, infoLogName) || std::find(keep.begin(), keep.end(), name) != keep.end();
        });
    };
    bool cleared = true;
    auto clearing = [&] {
        auto st = clear();
        cleared = static_cast<bool>(st);
        return st;
    };
    // The usual archive goes in as it is inflated; any other outcome is met again the plain way,
    // which says what went wrong.
    auto streamed = PlaceInflating(archive->get(), staging, options, clearing);
    if (!streamed)
        return cleared ? UnzipFailed(streamed.error()) : std::unexpected(streamed.error());
    if (!*streamed) {
        if (auto unzipped = compress::UnzipFile(archive->get(), paths::Get().cacheZip, staging, options);
            !unzipped)
            return UnzipFailed(unzipped.error());
        if (auto st = PlaceCatalogue(staging + "/" + kCatalogueName, clearing); !st)
            return cleared ? UnzipFailed(st.error()) : std::unexpected(st.error());
    }
    if (auto dir = file::Open(paths::Get().stateDir, O_RDONLY | O_DIRECTORY))
        (void)::fsync(dir->get());
    logs::Println(answer.partial ? "qor-pkg partially update successfully" : "qor-pkg update successfully");
    return {};
}

}  // namespace

Result<UpdateAnswer> sendUpdateCacheRequest(const model::UpdateCacheRequest& request) {
    logs::Out("start to send update cache request\n");
    std::string source = qorvix::GetQorSource();
    logs::Printf("From source: %s\n ", logs::Printable(source));
    auto r = http::SendPostReqeust(request, source + "/api/v1/cache/update");
    if (!r) {
        logs::Printf("%s\n ", r.error().text);
        return std::unexpected(r.error());
    }
    logs::Println("Request cache update successfully.");
    UpdateAnswer answer;
    answer.source = source;
    if (r->Message != "Success") {
        logs::Println(logs::Printable(r->Message));
        answer.partial = true;
    }
    // The payload must be a JSON string: anything else (null included) names no archive.
    if (r->Data.empty() || r->Data.front() != '"')
        return Fail("the cache update answer holds no archive address");
    QOR_TRY_ASSIGN(auto address, model::DecodeAs<std::string>(r->Data));
    answer.address = address;
    return answer;
}

Status doUpdate() {
    model::UpdateCacheRequest request;
    request.CurrentQorVersion = qorvix::GetQorVersion();
    request.Platform = qorvix::GetPlatformVer();
    return UpdateWith(request);
}

Status doUpdateByParam(const std::string& version, const std::string& platform) {
    model::UpdateCacheRequest request;
    request.CurrentQorVersion = version;
    request.Platform = platform;
    return UpdateWith(request);
}

int handleUpdate(const Args& args) {
    if (args.size() == 1) {
        (void)doUpdate();
    } else if (args.size() == 2 && (args[1] == "help" || args[1] == "-h")) {
        logs::Out(kUsage);
    } else if (args.size() == 4 && args[1] == "-p") {
        (void)doUpdateByParam(args[2], args[3]);
    } else {
        // Four words without "-p" are as malformed as any other count: say so.
        logs::Out(kWrongParameter);
    }
    return 0;
}

}  // namespace qor::service
