#include "internal/service/download_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/http/http.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/pb/pb.h"
#include "internal/pkg/qorvix/qorvix.h"
#include "internal/pkg/util/path.h"
#include "internal/pkg/util/scope.h"

namespace qor::service {

std::atomic<bool> showProgress{true};

namespace {

constexpr const char* kRecordPath = "/api/v1/download_record";
// What a download writes: root unpacks it, installs it, runs what it holds.
constexpr mode_t kDownloadMode = 0644;

// The bar of a byte transfer, as both downloads draw it.
std::unique_ptr<pb::ProgressBar> NewTransferBar(int64_t contentLength) {
    auto bar = std::make_unique<pb::ProgressBar>(contentLength > 0 ? contentLength : 0);
    bar->SetUnits(pb::kUnitsBytesDec);
    bar->SetRefreshRate(std::chrono::milliseconds(10));
    bar->ShowSpeed = true;
    bar->ShowTimeLeft = true;
    bar->ShowFinalTime = true;
    return bar;
}

// Copies a response body into a file and, when there is one, the bar: file first.
[[nodiscard]] Status CopyChunk(const file::Fd& out, const std::string& path, pb::ProgressBar* bar,
                               std::string_view chunk) {
    QOR_TRY(file::WriteAll(out.get(), chunk, path));
    if (bar)
        bar->Add64(static_cast<int64_t>(chunk.size()));
    return {};
}

// A server that sends the whole file again when asked for the rest: what was written goes.
[[nodiscard]] Status StartOver(const file::Fd& out, const std::string& path, pb::ProgressBar* bar) {
    if (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0)
        return SysFail("truncate", path);
    if (bar)
        bar->Set64(0);
    return {};
}

// Where the address may lead: nowhere but https when the center is on https. Without a known
// center the address itself decides.
bool HttpsOnly(const std::string& url, const std::string& origin) {
    return http::HttpsOrigin(origin.empty() ? url : origin);
}

// A body on its way into a file, and the bar that shows it.
struct Transfer {
    file::Fd out;
    std::unique_ptr<pb::ProgressBar> bar;
    Status setup;            // why a body the server sent was not taken
    bool delivered = false;  // the server answered 200
};

// Fetches url into path. accept decides at the answer (its status and length) whether the body is
// taken, and opens the file (and the bar) when it is. Gives the transfer's failure, or else why the
// body was not taken.
[[nodiscard]] Status Fetch(const std::string& url, const std::string& origin, const std::string& path,
                           Transfer& transfer, std::function<bool(long status, int64_t length)> accept) {
    http::Download handlers;
    handlers.onResponse = std::move(accept);
    handlers.onData = [&](std::string_view chunk) {
        return CopyChunk(transfer.out, path, transfer.bar.get(), chunk);
    };
    handlers.onRestart = [&] { return StartOver(transfer.out, path, transfer.bar.get()); };
    handlers.httpsOnly = HttpsOnly(url, origin);
    QOR_TRY(http::Get(url, handlers));
    return transfer.setup;
}

// Opens a package file in its work directory, and the bar when bars are shown.
[[nodiscard]] Status OpenPackageFile(const std::string& path, int64_t length, Transfer& transfer) {
    // Made as work in hand: the watcher clears the temporary directory after it, never during.
    interrupt::Work work;
    if (!work.Begun())
        return Fail("interrupted");
    // Root runs what lands here: the work directory is for root alone.
    std::string dir = util::DirName(path);
    if (!file::Exists(dir))
        QOR_TRY(file::MakeWorkDir(dir));
    // New, and root's to write alone from the moment it exists, like everything a download makes.
    QOR_TRY_ASSIGN(auto fd, file::CreateFresh(path, O_WRONLY, kDownloadMode));
    transfer.out = std::move(fd);
    if (!showProgress)
        return {};
    // The bar needs the terminal's width: without a terminal the download stops here, and callers
    // without one (services) pass --without-progress.
    transfer.bar = NewTransferBar(length);
    auto width = transfer.bar->GetTerminalWidth();
    if (!width) {
        logs::Printf("Get terminal width failed! err: %v\n", width.error());
        transfer.bar.reset();
        return std::unexpected(width.error());
    }
    transfer.bar->SetMaxWidth(*width);
    transfer.bar->Start();
    return {};
}

// Opens the catalogue archive in the shared temporary directory, and its 80-column bar.
[[nodiscard]] Status OpenArchiveFile(const std::string& path, int64_t length, Transfer& transfer) {
    std::string dir = util::DirName(path);
    if (!file::Exists(dir))
        QOR_TRY(file::MkdirAll(dir, 0755));
    // Created fresh: the directory is shared, and root must not write through someone's link, nor
    // let anyone else write into what it will unpack.
    QOR_TRY_ASSIGN(auto fd, file::CreateFresh(path, O_RDWR, kDownloadMode));
    transfer.out = std::move(fd);
    transfer.bar = NewTransferBar(length);
    transfer.bar->SetWidth(80);
    transfer.bar->Start();
    return {};
}

// The center the records go to: the origin the caller read, else the catalogue's own.
[[nodiscard]] Result<std::string> CatalogueOrigin(const std::optional<std::string>& origin) {
    if (origin)
        return *origin;
    QOR_TRY_ASSIGN(auto cache, catalogue::Load());
    return cache.Origin;
}

}  // namespace

Result<std::string> DownloadRecord(const std::string& packageName, const std::string& appVersion,
                                   const std::optional<std::string>& origin) {
    model::QorServerDownloadRecordRequest request;
    request.Package = packageName;
    request.DeviceId = qorvix::GetQorSn();
    request.AppVersion = appVersion;
    request.QorvixVersion = qorvix::GetQorVersion();
    auto center = CatalogueOrigin(origin);
    if (!center) {
        logs::Println("Failed to read package list file. err:", center.error());
        return std::unexpected(center.error());
    }
    auto r = http::SendPostReqeust(request, *center + kRecordPath);
    if (!r) {
        logs::Println("Request download record failed");
        return std::unexpected(r.error());
    }
    return r->Data;
}

Status DownloadRecordStatus(int64_t id, int64_t status, const std::optional<std::string>& origin) {
    model::QorServerDownloadRecordStatusRequest request;
    request.Id = id;
    request.Status = status;
    auto center = CatalogueOrigin(origin);
    if (!center) {
        logs::Print("No source available! Please check qor source!");
        return std::unexpected(center.error());
    }
    auto r = http::SendPutReqeust(request, *center + kRecordPath);
    if (!r) {
        logs::Printf("Request modify download record status failed! err: %v\n", r.error());
        return std::unexpected(r.error());
    }
    return {};
}

Status DownloadPackage(const std::string& url, const std::string& path, const std::string& packageName,
                       const std::string& appVersion, const std::optional<std::string>& origin) {
    const std::string& center = origin ? *origin : std::string();
    // An address that will not be fetched opens no record.
    QOR_TRY(http::CheckAddress("GET", url, HttpsOnly(url, center)));
    std::string payload = DownloadRecord(packageName, appVersion, origin).value_or("null");
    int64_t id = 0;
    QOR_TRY(model::Decode(payload, id));

    Transfer transfer;
    QOR_TRY(Fetch(url, center, path, transfer, [&](long status, int64_t length) {
        if (status != 200) {
            (void)DownloadRecordStatus(id, 2, origin);
            return false;
        }
        transfer.delivered = true;
        (void)DownloadRecordStatus(id, 1, origin);
        transfer.setup = OpenPackageFile(path, length, transfer);
        return transfer.setup.has_value();
    }));
    if (!transfer.delivered)
        return Fail("文件下载失败！");
    if (transfer.bar)
        transfer.bar->Finish();
    return {};
}

Result<file::Fd> DownloadFile(const std::string& url, const std::string& path, const std::string& origin) {
    Transfer transfer;
    // What was written of a transfer that failed is of no use to anyone, and may fill the disk: it
    // goes with the failure. Only the file this transfer made, should the name lead elsewhere now.
    util::ScopeExit dropPartial([&] {
        struct stat mine {
        }, there{};
        if (transfer.out && ::fstat(transfer.out.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlink(path.c_str());
    });
    // The file's own name in the shared directory may not have been had: the caller says which and why.
    QOR_TRY(Fetch(url, origin, path, transfer, [&](long status, int64_t length) {
        logs::Printf("file url:%s", logs::Printable(url));
        if (status != 200)
            return false;
        transfer.delivered = true;
        transfer.setup = OpenArchiveFile(path, length, transfer);
        return transfer.setup.has_value();
    }));
    if (!transfer.delivered)
        return Fail(kFileDownloadFailed);
    dropPartial.Dismiss();
    transfer.bar->Finish();
    return std::move(transfer.out);
}

}  // namespace qor::service
