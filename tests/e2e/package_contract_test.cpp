// The application package as docs/package-center.md lays it down: the doc's own example, built by
// its script, served by the local center, installed and removed by the tool in both of its forms;
// and the center telling, file by file, where a package breaks that contract.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/pkg/settings/settings.h"
#include "tests/e2e/package_center_fixture.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// The documented example's source directory; its build.sh writes both package forms into the
// folder it is given.
const std::string kExample = std::string(SourceDir()) + "/docs/example/qor-hello";
// The application record the example's set-up leaves. Its presence after an install and absence
// after a removal are how each form's round trip is checked here.
const std::string kRecord = "/usr/share/qor-applications/qor-hello.json";

class PackageContract : public PackageCenterE2E {};

TEST_F(PackageContract, TheDocumentedExampleInstallsAndRemovesInBothForms) {
    const std::string built = kWork + "/built";
    fs::create_directories(built);
    // The passphrase from settings goes into the script's environment so it can seal the .qor.gpg
    // form; a nonzero status stops the test with both streams shown.
    RunResult made = Shell("sh " + kExample + "/build.sh " + built,
                           {"QOR_PACKAGE_PASSPHRASE=" + std::string(settings::kPackagePassphrase)});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string deb = "qor-hello_1.0.0_all.deb", sealed = "qor-hello_1.0.0_all.qor.gpg";

    // The Debian package alone. (Plain HTTP: what is tried here is the package, not the trust.)
    fs::copy_file(built + "/" + deb, kFolder + "/" + deb);
    // Besides the packages on port 8080, --app-service makes the center answer the platform's
    // package callbacks at the address in the expected line. Those callbacks are read back from
    // its log at the end.
    auto center = Start({"--packages", kFolder, "--http", "--app-service"},
                        "  platform callbacks answered at http://127.0.0.1:8000\n");
    // Points the tool at the center's package port, so update fetches the catalogue the center
    // builds from kFolder.
    WriteFile("/etc/apt/qor_sources.list", "http://127.0.0.1:8080\n");
    // Asserted, not expected: installing by name needs the fetched catalogue.
    ASSERT_NE(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);
    RunResult installed = RunTool({"install", "qor-hello", "--without-progress"});
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_TRUE(PathExists(kRecord));
    EXPECT_TRUE(PathExists("/usr/share/qor-applications/qor-hello.svg"));
    EXPECT_NE(RunTool({"installed"}).out.find("qor-hello "), std::string::npos);
    // The removal's status goes unchecked; its effect is checked instead: dpkg no longer has the
    // package and the record is gone.
    RunTool({"remove", "qor-hello"});
    EXPECT_FALSE(DpkgInstalled("qor-hello"));
    EXPECT_FALSE(PathExists(kRecord));

    // The sealed form: from the file itself, which reads its requirements member, ...
    installed = RunTool({"install", "-d", built + "/" + sealed});
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_NE(installed.out.find("Qorvix minimum supported version is: 2.0.0\n"), std::string::npos)
        << installed.out;
    EXPECT_TRUE(DpkgInstalled("qor-hello"));

    // ... and again from the center, in the .deb's place once read again on SIGHUP: its scripts run
    // around dpkg.
    fs::remove(kFolder + "/" + deb);
    fs::copy_file(built + "/" + sealed, kFolder + "/" + sealed);
    // SIGHUP makes the center read its folder again. Waiting for the "(1 packages)" line keeps the
    // following update from fetching a catalogue that still lists the removed .deb.
    center->Signal(SIGHUP);
    ASSERT_TRUE(center->WaitForOutput("qor-pkg-center: read " + kFolder + " again (1 packages)\n"))
        << center->Output();
    ASSERT_NE(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);
    installed = RunTool({"install", "qor-hello", "--without-progress"});
    EXPECT_EQ(installed.status, 0) << installed.out;
    // These two lines can only come from the sealed package's own scripts, so they show pre.sh ran
    // before dpkg -i and post.sh after it.
    EXPECT_NE(installed.out.find("qor-hello: pre.sh, before dpkg -i\n"), std::string::npos) << installed.out;
    EXPECT_NE(installed.out.find("qor-hello: post.sh, after dpkg -i\n"), std::string::npos) << installed.out;
    EXPECT_TRUE(PathExists(kRecord));
    RunTool({"remove", "qor-hello"});
    EXPECT_FALSE(DpkgInstalled("qor-hello"));
    EXPECT_FALSE(PathExists(kRecord));

    // Each callback it answered is in its request log with its body.
    std::vector<std::string> callbacks;
    // An empty prefix yields every log line. Only callback lines answered 200 whose body starts
    // with "{" are kept, and each is cut down to its JSON body.
    for (const auto& line : LinesStartingWith(ReadFile(kWork + "/qor-pkg-center.log"), "")) {
        if (size_t at = line.find(" POST /api/app/pkghook 200 {"); at != std::string::npos)
            callbacks.push_back(line.substr(at + std::string(" POST /api/app/pkghook 200 ").size()));
    }
    ASSERT_FALSE(callbacks.empty());
    // The first callback is the install by name from the .deb form, so its body is matched whole:
    // empty log, and the record path the tool reports.
    EXPECT_EQ(callbacks.front(),
              R"({"action":"install","package":"qor-hello","reason":"SUCCESS","success":true,"log":"",)"
              R"("package_json_path":"/usr/share/qor-applications/qor-hello.json"})");
    // The last callback comes from the final removal of the sealed form; only its action and
    // package are checked.
    EXPECT_NE(callbacks.back().find(R"("action":"remove","package":"qor-hello")"), std::string::npos)
        << callbacks.back();

    // SIGTERM should end the center normally, with status 0.
    center->Signal(SIGTERM);
    RunResult ended = center->Wait();
    EXPECT_EQ(ended.status, 0);
    // A package breaking the contract would put a per-file warning on standard error, as the next
    // test shows.
    EXPECT_EQ(ended.err, "");  // the example keeps the contract: nothing to warn about
}

TEST_F(PackageContract, TheCenterWarnsPerFileWhereAPackageBreaksItAndStillServesIt) {
    // Builds a package named as given at version 1.0, lets change alter its description first, and
    // returns BuildDeb's result unopened, so a build failure travels into the case's bytes.
    auto deb = [](const std::string& package, auto&& change) {
        DebPackage d;
        d.package = package;
        d.version = "1.0";
        change(d);
        return BuildDeb(d);
    };
    // Leaves the package as BuildDeb describes it by default, which the qpc-good case expects to
    // draw no warning.
    auto keep = [](DebPackage&) {};
    const std::string apps = "/usr/share/qor-applications/";
    // One file to serve: its name in the folder, its bytes, and the warnings expected for it, in
    // order.
    struct Case {
        std::string file;
        Result<std::string> bytes;
        std::vector<std::string>
            warnings;  // after "qor-pkg-center: <file>: "; a trailing "..." matches any end
    };
    const Case cases[] = {
        {"qpc-good_1.0_all.deb", deb("qpc-good", keep), {}},
        {"qpc-norecord_1.0_all.deb",
         deb("qpc-norecord",
             [](DebPackage& d) {
                 // Both record and icon are dropped, yet only the missing record is expected: with
                 // no record, no icon is named to look for.
                 d.record = false;
                 d.icon = false;
             }),
         {"installs no application record " + apps +
          "qpc-norecord.json: qor-pkg fails the install without it (\"The package json file is not "
          "exist\")"}},
        {"qpc-noicon_1.0_all.deb",
         deb("qpc-noicon", [](DebPackage& d) { d.icon = false; }),
         {"installs no icon " + apps +
          "qpc-noicon.png, the one its record names: qor-pkg fails the install without it (\"The package "
          "icon file is not exist\")"}},
        {"qpc-misnamed_1.0_all.deb",
         deb("qpc-misnamed",
             [](DebPackage& d) { d.recordJson = AppRecordJson("qpc-other", "1.0", "qpc-misnamed.png"); }),
         {"its application record names package \"qpc-other\", not qpc-misnamed: qor-pkg finds an installed "
          "package by its record's name"}},
        {"qpc-stale_1.0_all.deb",
         deb("qpc-stale",
             [](DebPackage& d) { d.recordJson = AppRecordJson("qpc-stale", "0.9", "qpc-stale.png"); }),
         {"its application record gives version \"0.9\", the control file 1.0: qor-pkg shows the record's as "
          "the installed version"}},
        {"qpc-badrecord_1.0_all.deb",
         deb("qpc-badrecord",
             [](DebPackage& d) { d.recordJson = R"({"package":"qpc-badrecord","port":"8080"})"; }),
         {"its application record " + apps + "qpc-badrecord.json is not valid (..."}},
        {"qpc-iconless_1.0_all.deb",
         deb("qpc-iconless", [](DebPackage& d) { d.recordJson = AppRecordJson("qpc-iconless", "1.0", ""); }),
         {"its application record names no icon"}},
        {"qpc-away_1.0_all.deb",
         deb("qpc-away",
             [](DebPackage& d) {
                 // A relative icon path that climbs out of the records directory.
                 d.recordJson = AppRecordJson("qpc-away", "1.0", "../pixmaps/qpc-away.png");
             }),
         {"its application record's icon \"../pixmaps/qpc-away.png\" lies outside "
          "/usr/share/qor-applications"}},
        {"hello.deb",
         deb("qpc-hello", keep),
         {"its name does not begin with qpc-hello_1.0_: qor-pkg install -d takes the package name and "
          "version "
          "from the file name"}},
    };
    // Each case's bytes go into the served folder under the case's file name.
    for (const auto& c : cases)
        Put(c.file, c.bytes);
    // A sealed package whose inner Debian package has a name of its own, and no requirements.
    auto inner = deb("qpc-sealed", keep);
    ASSERT_TRUE(inner);
    Put("qpc-sealed_1.0_all.qor.gpg", BuildQorGpg({{"qpc-sealed.deb", *inner}}));

    // Runs the center once over kFolder. The banner, which lists every file served, comes on
    // standard output; the findings come on standard error.
    const RunResult served = ServedOnce({"--packages", kFolder});
    const std::string &banner = served.out, &err = served.err;

    // Every file is served all the same.
    EXPECT_NE(banner.find("qor-pkg-center: serving " + kFolder + " at http://127.0.0.1:8080 (10 packages)\n"),
              std::string::npos)
        << banner;
    for (const auto& c : cases) {
        EXPECT_NE(banner.find(" " + c.file + "\n"), std::string::npos) << c.file << "\n" << banner;
        const auto said = LinesStartingWith(err, "qor-pkg-center: " + c.file + ": ");
        // A count mismatch would make the index loop below compare the wrong lines, so it is
        // asserted.
        ASSERT_EQ(said.size(), c.warnings.size()) << c.file << "\n" << err;
        for (size_t i = 0; i < said.size(); ++i) {
            const std::string& want = c.warnings[i];
            // A trailing "..." turns the check into a prefix match; the bad-record case needs it
            // because the reason given after "not valid (" is not fixed here.
            if (want.ends_with("..."))
                EXPECT_TRUE(said[i].starts_with(want.substr(0, want.size() - 3))) << said[i];
            else
                EXPECT_EQ(said[i], want);
        }
    }
    // Together with one line from each of the eight faulty cases, these two lines bring standard
    // error to exactly ten lines.
    EXPECT_EQ(
        LinesStartingWith(err, "qor-pkg-center: qpc-sealed_1.0_all.qor.gpg: "),
        (std::vector<std::string>{
            "holds qpc-sealed.deb, not qpc-sealed_1.0_all.deb: qor-pkg installs the Debian package named "
            "after the file",
            "holds no qpc-sealed.json (the minimum platform version): qor-pkg install -d refuses it"}))
        << err;
    // Nothing else on standard error: one line per finding.
    EXPECT_EQ(LinesStartingWith(err, "").size(), 10u) << err;
}

// A center directory's packages are read, checked and skipped the same way, file by file; the
// sample center the demo serves keeps the contract.
TEST_F(PackageContract, ACenterDirectoryIsCheckedFileByFileToo) {
    const std::string dir = kWork + "/center";
    RunOptions sample;
    sample.program = BuiltCenter();
    sample.args = {"--make-sample", dir};
    // The built center binary writes its demo sample directory; its packages folder is altered
    // below before serving.
    ASSERT_EQ(RunTool(sample).status, 0);
    DebPackage notes;
    notes.package = "demo-notes";
    // The record is kept but its icon is not installed, so the record names a missing icon.
    notes.icon = false;
    auto iconless = BuildDeb(notes);
    ASSERT_TRUE(iconless);
    WriteFile(dir + "/packages/demo-notes_1.0.0_all.deb", *iconless);
    // Text under a .deb name cannot be read as an archive, so this file is skipped rather than
    // served.
    WriteFile(dir + "/packages/demo-vision_1.2.0_all.deb", "not a package\n");

    const RunResult served = ServedOnce({"--dir", dir});
    const std::string &banner = served.out, &err = served.err;
    // Two packages served: demo-camera and the iconless demo-notes, which is warned about but
    // still served. The skipped demo-vision is not counted.
    EXPECT_NE(banner.find("qor-pkg-center: serving " + dir + " at http://127.0.0.1:8080 (2 packages)\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(Squeezed(banner).find(" demo-camera 2.3.0 - demo-camera_2.3.0_all.qor.gpg\n"),
              std::string::npos)
        << banner;
    EXPECT_EQ(
        LinesStartingWith(err, "qor-pkg-center: demo-notes_1.0.0_all.deb: "),
        std::vector<std::string>{"installs no icon /usr/share/qor-applications/demo-notes.png, the one its "
                                 "record names: qor-pkg fails the install without it (\"The package icon "
                                 "file is not exist\")"})
        << err;
    // Skipped files are reported on their own "skipped" line, which carries the reason the archive
    // could not be read.
    const auto skipped = LinesStartingWith(err, "qor-pkg-center: skipped demo-vision_1.2.0_all.deb: ");
    ASSERT_EQ(skipped.size(), 1u) << err;
    EXPECT_NE(skipped[0].find("not a Debian format archive"), std::string::npos) << skipped[0];
    // Exactly two lines on standard error, the demo-notes warning and the skip, so the sample's
    // own packages raise no finding.
    EXPECT_EQ(LinesStartingWith(err, "").size(), 2u) << err;
}

}  // namespace
}  // namespace qor::test
