// qor-bench-center: the package center of bench/e2e.sh, over HTTPS on an ephemeral port of
// 127.0.0.1 (a certificate from the tests' authority), with the platform callbacks answered on
// 127.0.0.1:8000. Unlike qor-pkg-center, which reads a catalogue and writes it again in the tool's
// own form, it carries the catalogue in cache.zip byte for byte as the file holds it: the benchmark
// measures each form a center's JSON library may write.
//
//   qor-bench-center CATALOGUE ENTRY PACKAGE
//     CATALOGUE  the catalogue file (its origin should be the address printed at start); read
//                again on SIGHUP, the archive made before the word that says so
//     ENTRY      the catalogue entry of the one package served, as JSON: the download request's answer
//     PACKAGE    that package's file, served as /files/packages/<its name>
//
// Prints "url URL", "ca FILE" (the authority to trust) and "ready" on standard output once it
// serves, then "read again: N bytes" after each SIGHUP; SIGINT or SIGTERM ends it.
#include <signal.h>

#include <cstdio>
#include <string>

#include "internal/pkg/model/json.h"
#include "internal/pkg/model/model.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace {

using namespace qor;

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int Quit(const std::string& text) {
    std::fprintf(stderr, "qor-bench-center: %s\n", text.c_str());
    return 1;
}

// The catalogue's bytes as the center's archive carries them; the archive is made here, so the
// first update does not pay for it.
Status Load(test::FakeCenter& center, const std::string& path, size_t& bytes) {
    QOR_TRY_ASSIGN(auto text, test::ReadWholeFile(path));
    bytes = text.size();
    center.SetCatalogueJson(std::move(text));
    QOR_TRY(center.ArchiveBytes());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: qor-bench-center CATALOGUE ENTRY PACKAGE\n", stderr);
        return 2;
    }
    const std::string catalogue = argv[1], entry = argv[2], package = argv[3];

    // Taken by sigwait below; every server thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    test::PublishedPackage published;
    auto entryText = test::ReadWholeFile(entry);
    if (!entryText)
        return Quit(entryText.error().text);
    auto info = model::DecodeAs<model::AppInfoStruct>(*entryText);
    if (!info)
        return Quit(entry + ": " + info.error().text);
    published.info = std::move(*info);
    published.info.AppUrl.clear();
    published.fileName = package.substr(package.rfind('/') + 1);
    auto content = test::ReadWholeFile(package);
    if (!content)
        return Quit(content.error().text);
    published.content = std::move(*content);

    test::CenterOptions options;
    options.hostName = "127.0.0.1";
    test::FakeCenter center(options);
    if (auto s = center.Started(); !s)
        return Quit(s.error().text);
    center.Publish(std::move(published));
    size_t bytes = 0;
    if (auto s = Load(center, catalogue, bytes); !s)
        return Quit(s.error().text);
    test::FakeAppService service;
    if (auto s = service.Started(); !s)
        return Quit("application service: " + s.error().text);
    auto ca = test::TestCaFile();
    if (!ca)
        return Quit(ca.error().text);
    Say("url " + center.BaseUrl());
    Say("ca " + *ca);
    Say("ready");

    int sig = 0;
    for (;;) {
        if (sigwait(&signals, &sig) != 0)
            continue;
        if (sig != SIGHUP)
            break;
        // A catalogue that cannot be read leaves the previous one served.
        if (auto s = Load(center, catalogue, bytes); !s)
            (void)Quit(s.error().text + " (still serving the previous catalogue)");
        else
            Say("read again: " + std::to_string(bytes) + " bytes");
    }
    service.Stop();
    center.Stop();
    return 0;
}
