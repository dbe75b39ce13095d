// qor-pkg-center: serves packages as a package center on this machine, so qor-pkg can be tried
// without the real one: a folder of package files an application developer has built (the
// catalogue made from their control files), or a center directory with a catalogue of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/util/path.h"
#include "tools/qor-pkg-center/ca_dir.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/folder.h"
#include "tools/qor-pkg-center/listing.h"
#include "tools/qor-pkg-center/package_file.h"
#include "tools/qor-pkg-center/sample.h"

namespace {

using qor::Result;
using qor::Status;
using qor::center::IsPackageFile;
using qor::center::ListFiles;

constexpr const char* kUsage =
    "usage: qor-pkg-center (--packages FOLDER | --dir DIR) [--port N] [--host ADDRESS]\n"
    "                      [--http | --cert PEM --key PEM | --ca-dir DIR] [--log FILE]\n"
    "                      [--app-service]\n"
    "       qor-pkg-center --make-sample DIR [--release 1|2]\n"
    "\n"
    "Serves packages as a package center until interrupted, for trying applications with qor-pkg\n"
    "before they go to the real center. SIGHUP reads the folder or directory again. What it serves\n"
    "is shown at start, on SIGHUP and at GET /; a file it cannot read is left out, and a package\n"
    "that breaks the application-package contract served with a warning (docs/package-center.md).\n"
    "Endpoints: the cache update request, the catalogue archive (cache.zip), the download request,\n"
    "download records, the package files; with --app-service also the platform's install/remove\n"
    "callbacks.\n"
    "\n"
    "  --packages FOLDER  serve the .deb and .qor.gpg files in FOLDER. The catalogue is made from\n"
    "                  each package's control file: its name, version, synopsis and maintainer;\n"
    "                  Depends on another package of the folder becomes a dependency that qor-pkg\n"
    "                  installs first (a .qor.gpg is opened with the shipped passphrase)\n"
    "  --dir DIR       serve a center directory: appcenter.json (the catalogue; its origin is\n"
    "                  replaced by this server's address) and packages/ with one file per entry,\n"
    "                  named <package>_<version>... or as the entry's app_url names it\n"
    "  --port N        the port (default 8443, or 8080 with --http)\n"
    "  --host ADDRESS  the address to listen on and to put in the origin (default 127.0.0.1)\n"
    "  --http          plain HTTP instead of HTTPS\n"
    "  --cert PEM      the server certificate (PEM file); with --key\n"
    "  --key PEM       its private key (PEM file). Without both, a certificate authority is made\n"
    "                  for this run; the commands that make a device trust it are printed\n"
    "  --ca-dir DIR    keep that certificate authority in DIR (made 0700 when missing; DIR/ca.pem\n"
    "                  and its key DIR/ca.key), so a device trusts it once for every later run\n"
    "  --log FILE      append one line per request to FILE (default qor-pkg-center.log in the\n"
    "                  current directory; - for standard error)\n"
    "  --app-service   also answer the platform callbacks on 127.0.0.1:8000 (each logged with\n"
    "                  its body)\n"
    "  --make-sample DIR  write a sample center directory into DIR and end: three applications\n"
    "                  (a .deb, a .qor.gpg with set-up scripts, a .deb depending on the .qor.gpg\n"
    "                  one), appcenter.json, and qorsys, a platform information file for a test\n"
    "                  device (copy it to /etc/opt/qorvix/qorsys)\n"
    "  --release N     with --make-sample: 2 writes a newer version of one application\n"
    "  -h, --help      show this help\n";

// Where a device keeps the authorities it adds to the system's (update-ca-certificates reads
// them from there into the bundle every TLS client of the system trusts, qor-pkg's included);
// the README's name for a private center's authority, so one file is trusted and untrusted.
constexpr const char* kTrustedCopy = "/usr/local/share/ca-certificates/qor-center.crt";

void Say(int fd, std::string_view text) {
    (void)qor::file::WriteAll(fd, text, "");
}

// One line on standard error about what was read: it names files and packages from outside, so
// their control characters show as "?".
void Warn(const std::string& line) {
    Say(2, "qor-pkg-center: " + qor::logs::Printable(line) + "\n");
}

// The path from the root, for lines a person copies to another machine or directory.
std::string Absolute(const std::string& path) {
    if (path.starts_with('/'))
        return path;
    std::string out = path;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        out = std::string(cwd) + "/" + path;
        ::free(cwd);
    }
    return out;
}

// The file of one catalogue entry: the one app_url names, else <package>_<version>..., else
// <package>-<version>...
std::optional<std::string> FileFor(const qor::model::AppInfoStruct& app,
                                   const std::vector<std::string>& files) {
    if (!app.AppUrl.empty()) {
        std::string name = qor::util::GetFileNameByUrl(app.AppUrl);
        if (std::find(files.begin(), files.end(), name) != files.end())
            return name;
    }
    for (const char* sep : {"_", "-"}) {
        std::string prefix = app.Package + sep + app.AppVersion;
        for (const auto& f : files) {
            if (f.starts_with(prefix) && IsPackageFile(f))
                return f;
        }
    }
    return std::nullopt;
}

[[nodiscard]] Result<qor::model::CacheFileStruct> ReadCatalogue(const std::string& dir) {
    QOR_TRY_ASSIGN(auto text, qor::test::ReadWholeFile(dir + "/appcenter.json"));
    qor::model::CacheFileStruct catalogue;
    if (auto s = qor::model::Decode(text, catalogue); !s)
        return qor::Fail(dir + "/appcenter.json: " + s.error().text);
    return catalogue;
}

// What the center serves: the packages, and the catalogue a center directory gives (made from the
// packages when there is none).
struct Content {
    std::vector<qor::test::PublishedPackage> packages;
    std::optional<qor::model::CacheFileStruct> catalogue;
};

// A center directory: its catalogue and the package file of each entry, read and checked as a
// folder's are.
[[nodiscard]] Result<Content> ReadDirectory(const std::string& dir) {
    QOR_TRY_ASSIGN(auto catalogue, ReadCatalogue(dir));
    const std::string packagesDir = dir + "/packages";
    const auto files = ListFiles(packagesDir);
    Content content;
    for (const auto& app : catalogue.Apps.value_or(std::vector<qor::model::AppInfoStruct>{})) {
        auto name = FileFor(app, files);
        if (!name) {
            Warn("no file in " + packagesDir + " for " + app.Package + " " + app.AppVersion);
            continue;
        }
        auto file = qor::center::ReadPackageFile(packagesDir, *name);
        if (!file) {
            Warn("skipped " + *name + ": " + file.error().text);
            continue;
        }
        for (const auto& w : file->warnings)
            Warn(*name + ": " + w);
        const std::string package = qor::test::ControlField(file->control, "Package");
        const std::string version = qor::test::ControlField(file->control, "Version");
        if (package != app.Package || version != app.AppVersion) {
            Warn(*name + ": holds " + package + " " + version +
                 ", which the catalogue's entry for it calls " + app.Package + " " + app.AppVersion);
        }
        qor::test::PublishedPackage p;
        p.info = app;
        p.info.AppUrl.clear();
        p.fileName = *name;
        p.content = std::move(file->content);
        content.packages.push_back(std::move(p));
    }
    qor::center::KeepFirstOfEachVersion(content.packages, Warn);
    catalogue.Origin.clear();  // the center puts its own address there
    content.catalogue = std::move(catalogue);
    return content;
}

// A folder of package files: the catalogue is made from the packages themselves.
Result<Content> ReadFolder(const std::string& folder) {
    auto packages = qor::center::ReadFolder(folder, Warn);
    if (!packages)
        return std::unexpected(packages.error());
    return Content{std::move(*packages), std::nullopt};
}

// Replaces what the center serves. Gives how many packages, and the table of them, which is also
// the front page.
std::pair<size_t, std::string> Serve(qor::test::FakeCenter& center, Content content) {
    const size_t n = content.packages.size();
    std::string table = qor::center::ServedTable(content.packages);
    center.SetFrontPage("qor-pkg-center at " + center.BaseUrl() + ": " + std::to_string(n) + " packages\n\n" +
                        table);
    center.ClearPackages();
    for (auto& p : content.packages)
        center.Publish(std::move(p));
    if (content.catalogue)
        center.SetCatalogue(std::move(*content.catalogue));
    return {n, std::move(table)};
}

// " (N packages)" and, under it, the table indented.
std::string Served(const std::pair<size_t, std::string>& served) {
    std::string out = " (" + std::to_string(served.first) + " packages)\n";
    const std::string& table = served.second;
    for (size_t at = 0; at < table.size();) {
        size_t end = table.find('\n', at);
        out.append("  ").append(table, at, end + 1 - at);
        at = end + 1;
    }
    return out;
}

struct Args {
    std::string dir, packages, host = "127.0.0.1", cert, key, caDir, log = "qor-pkg-center.log", sample;
    int port = -1, release = 1;
    bool http = false, appService = false, help = false;
};

Result<Args> Parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i];
        auto value = [&](std::string& out) -> Status {
            if (i + 1 >= argc)
                return qor::Fail(std::string(w) + " needs a value");
            out = argv[++i];
            return {};
        };
        if (w == "-h" || w == "--help") {
            a.help = true;
        } else if (w == "--dir") {
            QOR_TRY(value(a.dir));
        } else if (w == "--packages") {
            QOR_TRY(value(a.packages));
        } else if (w == "--host") {
            QOR_TRY(value(a.host));
        } else if (w == "--cert") {
            QOR_TRY(value(a.cert));
        } else if (w == "--key") {
            QOR_TRY(value(a.key));
        } else if (w == "--ca-dir") {
            QOR_TRY(value(a.caDir));
        } else if (w == "--log") {
            QOR_TRY(value(a.log));
        } else if (w == "--port") {
            std::string p;
            QOR_TRY(value(p));
            char* end = nullptr;
            long n = std::strtol(p.c_str(), &end, 10);
            if (p.empty() || *end != '\0' || n < 0 || n > 65535)
                return qor::Fail("--port: not a port: " + p);
            a.port = static_cast<int>(n);
        } else if (w == "--make-sample") {
            QOR_TRY(value(a.sample));
        } else if (w == "--release") {
            std::string r;
            QOR_TRY(value(r));
            if (r != "1" && r != "2")
                return qor::Fail("--release: 1 or 2, not " + r);
            a.release = r[0] - '0';
        } else if (w == "--http") {
            a.http = true;
        } else if (w == "--app-service") {
            a.appService = true;
        } else {
            return qor::Fail("unknown argument: " + std::string(w));
        }
    }
    if (a.help || !a.sample.empty())
        return a;
    if (a.dir.empty() == a.packages.empty())
        return qor::Fail("one of --packages and --dir is required");
    if (a.cert.empty() != a.key.empty())
        return qor::Fail("--cert and --key go together");
    if (a.http && !a.cert.empty())
        return qor::Fail("--http takes no certificate");
    if (!a.caDir.empty() && (a.http || !a.cert.empty()))
        return qor::Fail("--ca-dir keeps the authority of an https center made without --cert and --key");
    if (a.port < 0)
        a.port = a.http ? 8080 : 8443;
    return a;
}

int Run(const Args& a) {
    auto fail = [](const std::string& text) {
        Say(2, "qor-pkg-center: " + text + "\n");
        return 1;
    };

    const std::string& served = a.packages.empty() ? a.dir : a.packages;
    auto read = [&a]() { return a.packages.empty() ? ReadDirectory(a.dir) : ReadFolder(a.packages); };
    // The kept authority first: one that cannot be used leaves nothing made or read.
    std::optional<qor::center::KeptAuthority> kept;
    if (!a.caDir.empty()) {
        auto authority = qor::center::KeepAuthorityIn(Absolute(a.caDir));
        if (!authority)
            return fail(authority.error().text);
        kept = std::move(*authority);
    }
    // Read before any port is opened: what cannot be served at all is refused at once.
    auto content = read();
    if (!content)
        return fail(content.error().text);

    // The request log: a file appended to (standard error when "-"). Lines come from the server's
    // threads.
    int logFd = 2;
    std::string logPath = "standard error";
    if (a.log != "-") {
        // Not through a link: in a directory others can write to (the default is the current one),
        // a link left there would have a center run as root append to any file. Nor waiting for a
        // pipe's reader.
        logFd =
            ::open(a.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (logFd < 0)
            return fail(qor::SysText("open", a.log, errno));
        ::fcntl(logFd, F_SETFL, O_APPEND);
        logPath = Absolute(a.log);
    }
    auto access = [logFd](const std::string& line) { Say(logFd, line + "\n"); };

    qor::test::CenterOptions o;
    o.tls = !a.http;
    o.bindAddress = a.host;
    o.hostName = a.host;
    o.port = a.port;
    o.accessLog = access;
    if (a.cert.empty() && !a.http) {
        // The test authority's usual certificate names loopback; another address gets its own.
        const auto& names = qor::test::GoodDnsNames();
        const auto& ips = qor::test::GoodIps();
        if (std::find(names.begin(), names.end(), a.host) == names.end() &&
            std::find(ips.begin(), ips.end(), a.host) == ips.end()) {
            qor::test::CertSpec wanted;
            in6_addr probe{};
            bool isIp = inet_pton(AF_INET, a.host.c_str(), &probe) == 1 ||
                        inet_pton(AF_INET6, a.host.c_str(), &probe) == 1;
            (isIp ? wanted.ips : wanted.dnsNames).push_back(a.host);
            auto made = qor::test::MakeServerCert(wanted);
            if (!made)
                return fail(made.error().text);
            o.customCert = std::move(*made);
        }
    } else if (!a.cert.empty()) {
        auto cert = qor::test::ReadWholeFile(a.cert);
        if (!cert)
            return fail(cert.error().text);
        auto key = qor::test::ReadWholeFile(a.key);
        if (!key)
            return fail(key.error().text);
        o.customCert = qor::test::KeyPair{*cert, *key};
    }

    // Signals are taken by sigwait below; every server thread inherits the blocked mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // A port another center (or any program) holds is refused, never shared: the two would each
    // get a part of the requests.
    const std::string inUse = std::strerror(EADDRINUSE);
    qor::test::FakeCenter center(o);
    if (auto s = center.Started(); !s) {
        return fail(s.error().text +
                    (s.error().text.ends_with(inUse)
                         ? " (is another qor-pkg-center serving there? --port chooses another port)"
                         : ""));
    }

    const auto published = Serve(center, std::move(*content));

    std::unique_ptr<qor::test::FakeAppService> service;
    if (a.appService) {
        qor::test::AppServiceOptions so;
        so.accessLog = access;
        service = std::make_unique<qor::test::FakeAppService>(so);
        if (auto s = service->Started(); !s) {
            return fail("application service: " + s.error().text +
                        (s.error().text.ends_with(inUse) ? " (is another qor-pkg-center answering callbacks? "
                                                           "qor-pkg sends them to this port only)"
                                                         : ""));
        }
    }

    std::string banner = "qor-pkg-center: serving " + served + " at " + center.BaseUrl() + Served(published);
    banner += "  source list line (/etc/apt/qor_sources.list): " + center.BaseUrl() + "\n";
    banner += "  request log: " + logPath + "\n";
    if (!a.http && a.cert.empty()) {
        std::string ca = kept ? kept->certificate : std::string();
        if (!kept) {
            auto made = qor::test::TestCaFile();
            if (!made)
                return fail(made.error().text);
            ca = *made;
        }
        banner += "  certificate authority: " + ca +
                  (kept ? " (kept in " + Absolute(a.caDir) + " for later runs)\n"
                        : std::string(" (made for this run, removed when it ends)\n"));
        banner += "  to trust it on this machine or on a device (copy the file there first), as root:\n";
        banner += "    install -m 0644 " + ca + " " + kTrustedCopy + "\n";
        banner += "    update-ca-certificates\n";
        banner += "  to stop trusting it:\n";
        banner += std::string("    rm -f ") + kTrustedCopy + " && update-ca-certificates --fresh\n";
    }
    if (service)
        banner += "  platform callbacks answered at " + service->BaseUrl() + "\n";
    Say(1, banner);

    int sig = 0;
    for (;;) {
        if (sigwait(&stop, &sig) != 0)
            continue;
        if (sig != SIGHUP)
            break;
        // A reload that fails as a whole keeps serving what was loaded before.
        if (auto again = read(); again)
            Say(1, "qor-pkg-center: read " + served + " again" + Served(Serve(center, std::move(*again))));
        else
            Warn(again.error().text + " (still serving the previous content)");
    }
    Say(1, std::string("qor-pkg-center: ") + strsignal(sig) + ", stopping\n");
    service.reset();
    center.Stop();
    if (logFd != 2)
        ::close(logFd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = Parse(argc, argv);
    if (!args) {
        Say(2, "qor-pkg-center: " + args.error().text + "\n\n" + kUsage);
        return 2;
    }
    if (args->help) {
        Say(1, kUsage);
        return 0;
    }
    if (!args->sample.empty()) {
        if (auto made = qor::center::MakeSample(args->sample, args->release); !made) {
            Say(2, "qor-pkg-center: " + made.error().text + "\n");
            return 1;
        }
        Say(1, "qor-pkg-center: sample center (release " + std::to_string(args->release) + ") written to " +
                   args->sample + "\n");
        return 0;
    }
    return Run(*args);
}
