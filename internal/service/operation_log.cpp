#include "internal/service/operation_log.h"

#include <fcntl.h>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"

namespace qor::service {

void OperationLog::Append(std::string entry) {
    // The summary holds the center's texts: an operator reads it on a terminal.
    std::string shown = logs::Printable(entry, true);
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(shown));
}

std::vector<std::string> OperationLog::Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

std::string OperationLog::Joined() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& e : entries_)
        out += e;
    return out;
}

void OperationLog::Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

OperationLog& operationLog() {
    // Never destroyed: the interrupt watcher may still append while the process ends.
    static OperationLog* log = new OperationLog;
    return *log;
}

Status writeInstallLog() {
    // Only root's installs write it (0644): another user's lines in it would pass for root's. Made
    // afresh, so no name someone else prepared is written through; one write, as before.
    auto fd = file::CreateFresh(paths::Get().lastOperateLog, O_WRONLY, 0644);
    Status st = fd ? file::WriteAll(fd->get(), operationLog().Joined() + "\n", paths::Get().lastOperateLog)
                   : Status(std::unexpected(fd.error()));
    if (!st) {
        logs::Println("Create /var/lib/qor-pkg/last_operate.log failed！");
        return st;
    }
    return {};
}

}  // namespace qor::service
