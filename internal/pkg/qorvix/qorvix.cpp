/*
 * Answers what the handlers ask about the machine: whether the real user is root, and the fields
 * of the platform record. The record is read once per process with call_once into a
 * never-destroyed shared struct. Each accessor then runs under the mutex, because Default writes
 * its fallback back into the record, so later reads see it. newSysPtfInfo decrypts and decodes
 * only the first line of the platform file.
 */
#include "internal/pkg/qorvix/qorvix.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/pkg/aes/aes.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"

namespace qor::qorvix {
namespace {

struct SharedRecord {
    std::once_flag once;
    std::mutex mu;
    model::QorSysPtfInfo record;
};

SharedRecord& Shared() {
    static SharedRecord* shared = new SharedRecord;  // never destroyed: other threads may still ask
    return *shared;
}

// The platform record is read on first use and kept; accessors run under its lock because they
// write their defaults back.
template <class F>
std::string WithRecord(F f) {
    SharedRecord& shared = Shared();
    // Concurrent first callers wait here until the single read is done.
    std::call_once(shared.once, [&] { shared.record = newSysPtfInfo(); });
    std::lock_guard lock(shared.mu);
    // f builds and returns its own string while the lock is held, so callers never see a field
    // half-written.
    return f(shared.record);
}

// Returns a reference into the record so the default stays there; a field that already holds text
// is kept as it is.
std::string& Default(std::string& field, const char* value) {
    if (field.empty())
        field = value;
    return field;
}

}  // namespace

bool IsRoot() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed size; the buffer then starts at 16384 bytes.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer is too small, so it doubles and retries: 16384, then 32768.
    while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    // rc 0 with found null means no entry exists for the uid.
    if (rc != 0 || !found) {
        logs::Println("Unable to get current user");
        return false;
    }
    return std::string_view(found->pw_name) == "root";
}

model::QorSysPtfInfo newSysPtfInfo() {
    model::QorSysPtfInfo info;
    auto lines = file::ReadLine(paths::Get().platformInfo);
    if (!lines || lines->empty()) {
        logs::Println(std::string(paths::Get().platformInfo) + " not found");
        return info;
    }
    auto plain = aes::AesDecrypt(lines->front());
    if (!plain)
        return info;
    // A bad value leaves its field empty and the others filled; that is all the record can offer.
    (void)model::Decode(*plain, info);
    return info;
}

std::string GetPlatform() {
    return WithRecord([](model::QorSysPtfInfo& r) { return Default(r.Platform, "any"); });
}

std::string GetLinuxVer() {
    return WithRecord([](model::QorSysPtfInfo& r) { return Default(r.LinuxVersion, "any"); });
}

std::string GetEdition() {
    return WithRecord([](model::QorSysPtfInfo& r) { return Default(r.Edition, "any"); });
}

std::string GetPlatformVer() {
    // Each part takes the lock on its own; an empty record gives "any-any-any".
    return GetPlatform() + "-" + GetLinuxVer() + "-" + GetEdition();
}

std::string GetQorSn() {
    return WithRecord([](model::QorSysPtfInfo& r) { return r.Sn; });
}

std::string GetQorVersion() {
    return WithRecord([](model::QorSysPtfInfo& r) {
        return Default(r.VersionName, "2.0.0") + "." + Default(r.BuildNumber, "0");
    });
}

Result<model::QorAppPtfInfo> GetQorAppPtfInfo(const std::string& path) {
    model::QorAppPtfInfo info;
    // A decoding failure is returned as it stands.
    QOR_TRY(model::DecodeFile(path, info));
    return info;
}

}  // namespace qor::qorvix
