#include "internal/pkg/logs/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/file/roots.h"
#include "internal/pkg/paths/paths.h"

namespace qor::logs {
namespace {

struct Sinks {
    std::mutex mu;
    int info = -1;
    int process = -1;
    std::vector<std::string> notes;  // waiting for the info log
};

Sinks& sinks() {
    static Sinks* s = new Sinks;  // never destroyed: other threads may log while the process ends
    return *s;
}

// Writes all of text; false when the destination did not take it whole.
bool WriteAll(int fd, std::string_view text) {
    return file::WriteAll(fd, text, "").has_value();
}

}  // namespace

Status SetUp() {
    ::umask(0);
    struct stat st {};
    if (::stat(paths::Get().stateDir.c_str(), &st) != 0 && errno == ENOENT) {
        // 0755, not world-writable: root trusts what lies here (the catalogue names the server).
        QOR_TRY(file::MkdirAll(paths::Get().stateDir, 0755));
    }
    // Checked before anything is opened in it.
    QOR_TRY(file::KeepDirRootsOwn(paths::Get().stateDir));
    // The one file there that every user's commands write.
    QOR_TRY_ASSIGN(auto fd, file::RunningAsRoot()
                                ? file::OpenSharedLog(paths::Get().infoLog)
                                : file::Open(paths::Get().infoLog, O_RDWR | O_CREAT | O_APPEND, 0666));
    std::lock_guard lock(sinks().mu);
    sinks().info = fd.release();
    for (const std::string& note : sinks().notes)
        (void)WriteAll(sinks().info, note);
    sinks().notes.clear();
    return {};
}

void NewPackageLogger(std::string_view packageName) {
    // Root's alone (0644), made afresh: whoever follows the install reads it, nobody else writes it.
    auto log = file::CreateFresh(paths::Get().processLog, O_RDWR | O_TRUNC, 0644);
    int fd = log ? log->release() : -1;
    if (fd < 0) {
        Out("Open Process Log Permission denied\n");
        ::_exit(0);
    }
    std::string first = Printable(packageName);
    first.push_back('\n');
    (void)WriteAll(fd, first);
    std::lock_guard lock(sinks().mu);
    sinks().process = fd;
}

void Emit(std::string_view composed) {
    // Messages carry text from outside (a center's answers, catalogue fields, programs' output):
    // whatever the call site did, no terminal control reaches the terminal or the logs shown on one.
    const std::string message = Printable(composed, true);
    Sinks& s = sinks();
    std::lock_guard lock(s.mu);
    // Each destination on its own: a reader gone from standard output, or an info log that another
    // user filled up, must not keep the line from the others.
    for (int fd : {STDOUT_FILENO, s.info, s.process}) {
        if (fd >= 0)
            (void)WriteAll(fd, message);
    }
}

void Note(std::string_view line) {
    std::string text(line);
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    Sinks& s = sinks();
    std::lock_guard lock(s.mu);
    if (s.info >= 0)
        (void)WriteAll(s.info, text);
    else
        s.notes.push_back(std::move(text));
}

Files OpenFiles() {
    Sinks& s = sinks();
    std::lock_guard lock(s.mu);
    return {s.info, s.process};
}

void ShowChunk(std::string_view chunk) {
    std::string shown(chunk.size() + 1, '\0');
    shown.resize(ComposeChunk(chunk, shown.data()));
    std::lock_guard lock(sinks().mu);
    (void)WriteAll(STDOUT_FILENO, shown);
}

void Out(std::string_view text) {
    const std::string shown = Printable(text, true);
    // Same lock as the logger, so printed text never lands inside a logged line.
    std::lock_guard lock(sinks().mu);
    (void)WriteAll(STDOUT_FILENO, shown);
}

}  // namespace qor::logs
