// tools/qor-pkg-center as an application developer uses it: a folder of the packages they built,
// served at once; the commands it prints to trust its authority, run as printed; its request log in
// a file; the dependencies their packages declare, seen by the tool and by dpkg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/package_center_fixture.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Adds nothing to PackageCenterE2E: each test starts from its SetUp, with the package folder, the
// working directory and /var/lib/qor-pkg made afresh and a trust store configuration that is
// empty.
class PackageCenterTool : public PackageCenterE2E {};

TEST_F(PackageCenterTool, ServesAFolderOfPackagesWithTheDependenciesTheyDeclare) {
    DebPackage camera;
    camera.package = "qpc-camera";
    camera.version = "2.3.0";
    auto cameraDeb = BuildDeb(camera);
    ASSERT_TRUE(cameraDeb);
    // The camera comes as an encrypted bundle, not a bare .deb: besides the package it holds pre
    // and post scripts, whose echoed lines show later that the bundle's scripts ran, and a
    // requirements file whose 2.0.0 comes back as MinimumQorvixVersion.
    Put("qpc-camera_2.3.0_all.qor.gpg", BuildQorGpg({{"qpc-camera_2.3.0_all.deb", *cameraDeb},
                                                     {"pre.sh", "echo \"qpc-camera: pre\"\n"},
                                                     {"post.sh", "echo \"qpc-camera: post\"\n"},
                                                     {"qpc-camera.json", RequirementsJson("2.0.0")}}));
    // Two versions of vision: the newer one is the catalogue's. Its Depends name a package of the
    // folder (a dependency to install first) and one of the system (dpkg's business).
    Put("qpc-vision_1.1.0_all.deb", Deb("qpc-vision", "1.1.0", "qpc-camera (>= 2.0)"));
    // The expected rows below show a dependency as the version of it the folder holds: vision
    // 1.1.0 asks for camera 2.0 or later yet is listed with qpc-camera>=2.3.0, and libc6, not in
    // the folder, is not listed at all.
    Put("qpc-vision_1.2.0_all.deb", Deb("qpc-vision", "1.2.0", "qpc-camera (>= 2.3.0), libc6"));
    // Wants a camera the folder does not hold: said on standard error, left out.
    Put("qpc-gadget_0.1_all.deb", Deb("qpc-gadget", "0.1", "qpc-camera (>= 9.0)"));
    // A file that is neither .deb nor .qor.gpg is passed over without a word: the package count
    // stays 4 and standard error at the end holds the gadget line only.
    WriteFile(kFolder + "/README.txt", "not a package");

    // Over HTTPS (port 8443) with an authority of its own, so Start waits for the banner through
    // its trust commands; --app-service also starts the callback service.
    auto center = Start({"--packages", kFolder, "--app-service"});
    const std::string banner = center->Output();
    // Four packages: both vision versions count, and the gadget is served even though its
    // dependency was dropped.
    EXPECT_NE(banner.find("qor-pkg-center: serving " + kFolder + " at https://127.0.0.1:8443 (4 packages)\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find("  request log: " + kWork + "/qor-pkg-center.log\n"), std::string::npos) << banner;
    // What it serves, file by file, right under that line.
    EXPECT_NE(Squeezed(banner).find(" (4 packages)\n"
                                    " package version dependencies file\n"
                                    " --"),
              std::string::npos)
        << banner;
    // Squeezed folds the table's padding to one blank, so each row matches whatever the column
    // widths; "-" marks a package listed with no dependencies, the gadget among them.
    for (const char* row :
         {" qpc-camera 2.3.0 - qpc-camera_2.3.0_all.qor.gpg\n", " qpc-gadget 0.1 - qpc-gadget_0.1_all.deb\n",
          " qpc-vision 1.1.0 qpc-camera>=2.3.0 qpc-vision_1.1.0_all.deb\n",
          " qpc-vision 1.2.0 qpc-camera>=2.3.0 qpc-vision_1.2.0_all.deb\n"})
        EXPECT_NE(Squeezed(banner).find(row), std::string::npos) << row << banner;

    // The commands it prints, run as printed, make this machine trust it.
    const auto trust = LinesAfter(banner, "to trust it", "to stop trusting", "    ");
    // Exactly two commands are expected, copying the certificate and then update-ca-certificates;
    // Trust reads the same lines again and runs them.
    ASSERT_EQ(trust.size(), 2u) << banner;
    EXPECT_TRUE(trust[0].starts_with("install -m 0644 /")) << trust[0];
    EXPECT_EQ(trust[1], "update-ca-certificates");
    Trust(banner);
    // Points the tool at the center; update succeeds only if the certificate is trusted.
    WriteFile("/etc/apt/qor_sources.list", "https://127.0.0.1:8443\n");
    RunResult update = RunTool({"update"});
    EXPECT_NE(update.out.find("qor-pkg update successfully\n"), std::string::npos) << update.out;

    // With two versions in the folder, the catalogue carries the newer one.
    const std::string show = RunTool({"show", "qpc-vision"}).out;
    EXPECT_NE(show.find("Version: 1.2.0\n"), std::string::npos) << show;
    EXPECT_NE(show.find("Description: test application qpc-vision\n"), std::string::npos) << show;
    EXPECT_NE(show.find("Author: Qorvix Tests\n"), std::string::npos) << show;
    EXPECT_NE(show.find("DependsApps: qpc-camera>=2.3.0\n"), std::string::npos) << show;
    const std::string gadget = RunTool({"show", "qpc-gadget"}).out;
    EXPECT_NE(gadget.find("Package: qpc-gadget\n"), std::string::npos) << gadget;
    // The gadget's unmet dependency was left out, so show prints no DependsApps line for it.
    EXPECT_EQ(gadget.find("DependsApps"), std::string::npos) << gadget;
    // With -f only the field's value is printed, here the bundle's requirements version.
    EXPECT_EQ(RunTool({"show", "qpc-camera", "-f", "MinimumQorvixVersion"}).out, "2.0.0\n");

    RunOptions install;
    install.args = {"install", "qpc-vision", "--without-progress"};
    // Answers the question asked before dependencies are installed.
    install.input = "y\n";
    RunResult installed = RunTool(install);
    EXPECT_EQ(installed.status, 0) << installed.out;
    // The camera's post script ran, so the dependency was installed from its bundle before vision.
    EXPECT_NE(installed.out.find("qpc-camera: post\n"), std::string::npos) << installed.out;
    EXPECT_TRUE(DpkgInstalled("qpc-camera"));
    EXPECT_TRUE(DpkgInstalled("qpc-vision"));

    // dpkg knows the dependency too: removing the camera names vision and is refused.
    RunResult remove = RunTool({"remove", "qpc-camera"});
    // The refusal names vision as the reverse dependency, and the camera stays installed.
    EXPECT_NE(remove.out.find("Reverse Depends:\n  qpc-vision\n"), std::string::npos) << remove.out;
    EXPECT_TRUE(DpkgInstalled("qpc-camera")) << remove.out;

    // Requests go to the log file, not the terminal.
    const std::string log = ReadFile(kWork + "/qor-pkg-center.log");
    // Started from kWork without --log, the center appends its request log to qor-pkg-center.log
    // there.
    EXPECT_NE(log.find("/api/v1/cache/update"), std::string::npos) << log;
    EXPECT_NE(log.find("/files/packages/qpc-camera_2.3.0_all.qor.gpg"), std::string::npos) << log;
    center->Signal(SIGTERM);
    RunResult ended = center->Wait();
    EXPECT_EQ(ended.status, 0);
    // Standard error, taken whole at exit, holds just this one line.
    EXPECT_EQ(
        ended.err,
        "qor-pkg-center: qpc-gadget_0.1_all.deb depends on qpc-camera (>= 9.0), which the folder holds in "
        "no such version; left out of its dependencies\n");
    // No request path reaches standard output.
    EXPECT_EQ(ended.out.find("/api/v1/"), std::string::npos) << ended.out;
}

TEST_F(PackageCenterTool, TheCommandToStopTrustingItWorksToo) {
    Put("qpc-notes_1.0.0_all.deb", Deb("qpc-notes", "1.0.0"));
    // With --log naming a file, the default log in kWork is never created, as checked at the end.
    auto center = Start({"--packages", kFolder, "--log", kWork + "/requests.log"});
    const std::string banner = center->Output();
    for (const auto& command : LinesAfter(banner, "to trust it", "to stop trusting", "    "))
        ASSERT_EQ(Shell(command).status, 0) << command;
    WriteFile("/etc/apt/qor_sources.list", "https://127.0.0.1:8443\n");
    EXPECT_NE(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);

    // "\x01" never occurs in the banner, so the section runs from "to stop trusting" to the end of
    // the text.
    const auto untrust = LinesAfter(banner, "to stop trusting", "\x01", "    ");
    ASSERT_EQ(untrust.size(), 1u) << banner;
    ASSERT_EQ(Shell(untrust[0]).status, 0) << untrust[0];
    // Once the untrust command has run, the center's certificate is no longer trusted and update
    // fails.
    EXPECT_EQ(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);
    EXPECT_NE(ReadFile(kWork + "/requests.log").find("/api/v1/cache/update"), std::string::npos);
    EXPECT_FALSE(PathExists(kWork + "/qor-pkg-center.log"));
}

TEST_F(PackageCenterTool, RefusesWhatItCannotServe) {
    // A folder it could serve, and a request log it must not open: a link, which would have a center
    // run as root append wherever it leads.
    const std::string one = kWork + "/one";
    fs::create_directories(one);
    auto notes = Deb("qpc-notes", "1.0.0");
    ASSERT_TRUE(notes);
    WriteFile(one + "/qpc-notes_1.0.0_all.deb", *notes);
    // The link points at a path that does not exist; the center must refuse it rather than follow
    // it and create the target.
    fs::create_symlink(kWork + "/elsewhere", kWork + "/linked.log");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Usage errors exit 2 and failures exit 1; both giving neither and giving both of --packages
    // and --dir draw the same message, and kFolder is still empty here, so serving it fails.
    const Case cases[] = {
        {{}, 2, "qor-pkg-center: one of --packages and --dir is required\n"},
        {{"--packages", kFolder, "--dir", kFolder},
         2,
         "qor-pkg-center: one of --packages and --dir is required\n"},
        {{"--packages", kFolder}, 1, "qor-pkg-center: " + kFolder + ": no .deb or .qor.gpg file\n"},
        {{"--packages", kFolder, "--http", "--ca-dir", kWork + "/ca"},
         2,
         "qor-pkg-center: --ca-dir keeps the authority of an https center made without --cert and --key\n"},
        {{"--packages", kFolder + "/missing"},
         1,
         "qor-pkg-center: stat " + kFolder + "/missing: No such file or directory\n"},
        {{"--packages", one, "--log", kWork + "/linked.log"},
         1,
         "qor-pkg-center: open " + kWork + "/linked.log: Too many levels of symbolic links\n"},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.program = BuiltCenter();
        o.args = c.args;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        // Only the start of standard error is fixed, since more text may follow the message.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // Every refusal comes before any banner, so standard output stays empty.
        EXPECT_EQ(r.out, "");
    }
    // The link's target was never created, so the log was not opened through the link.
    EXPECT_FALSE(PathExists(kWork + "/elsewhere"));
}

TEST_F(PackageCenterTool, SkipsWhatItCannotReadSaysWhyAndShowsWhatItServes) {
    auto notes = Deb("qpc-notes", "1.0.0");
    // Put asserts that the build succeeded, so notes can be dereferenced in the cases below.
    Put("qpc-notes_1.0.0_all.deb", notes);
    // Files it cannot read as packages, at start and when read again: each skipped with its reason.
    struct Unreadable {
        std::string file;
        std::function<void(const std::string& path)> make;
        std::string reason;  // a part of it
    };
    // Present from the start: bytes that are no archive, a link that leads nowhere, and a
    // directory under a package's name.
    const Unreadable atStart[] = {
        {"qpc-garbage_1.0_all.deb", [](const std::string& p) { WriteFile(p, "not a package\n"); },
         "is not a Debian format archive"},
        {"qpc-gone_1.0_all.deb", [](const std::string& p) { fs::create_symlink("/nowhere/qpc-gone.deb", p); },
         "No such file or directory"},
        {"qpc-folder_1.0_all.deb", [](const std::string& p) { fs::create_directory(p); },
         "not a regular file"},
    };
    // Added only before the second read: a bundle sealed with another passphrase, and a bundle
    // that holds a script but no package.
    const Unreadable later[] = {
        {"qpc-locked_1.0_all.qor.gpg",
         [&](const std::string& p) {
             auto sealed = BuildQorGpg({{"qpc-locked_1.0_all.deb", *notes}}, "another passphrase");
             ASSERT_TRUE(sealed);
             WriteFile(p, *sealed);
         },
         "cannot be decrypted with the package passphrase"},
        {"qpc-hollow_1.0_all.qor.gpg",
         [](const std::string& p) {
             auto sealed = BuildQorGpg({{"pre.sh", "true\n"}});
             ASSERT_TRUE(sealed);
             WriteFile(p, *sealed);
         },
         "holds no Debian package"},
    };
    for (const auto& u : atStart)
        u.make(kFolder + "/" + u.file);

    // Over plain HTTP there are no trust commands, so Start waits for the request log line, the
    // banner's last.
    auto center =
        Start({"--packages", kFolder, "--http"}, "  request log: " + kWork + "/qor-pkg-center.log\n");
    // One package served: the three unreadable files are skipped, not counted.
    EXPECT_NE(Squeezed(center->Output())
                  .find("qor-pkg-center: serving " + kFolder +
                        " at http://127.0.0.1:8080 (1 packages)\n"
                        " package version dependencies file\n"),
              std::string::npos)
        << center->Output();
    EXPECT_NE(Squeezed(center->Output()).find(" qpc-notes 1.0.0 - qpc-notes_1.0.0_all.deb\n"),
              std::string::npos)
        << center->Output();

    // Read again: a package more, two unreadable files more, and one that holds the same package and
    // version as another (the first by name is served).
    for (const auto& u : later)
        u.make(kFolder + "/" + u.file);
    // It depends on qpc-notes with no version; the listing shows it as qpc-notes>=1.0.0, the
    // version the folder holds.
    Put("qpc-later_2.0_all.deb", Deb("qpc-later", "2.0", "qpc-notes"));
    // A bundle holding the same package and version as the .deb already in the folder.
    Put("qpc-notes_1.0.0_all.qor.gpg",
        BuildQorGpg({{"qpc-notes_1.0.0_all.deb", *notes}, {"qpc-notes.json", RequirementsJson("2.0.0")}}));
    // SIGHUP makes the center read the folder again; two packages result, because the duplicate is
    // served once.
    center->Signal(SIGHUP);
    ASSERT_TRUE(center->WaitForOutput("qor-pkg-center: read " + kFolder + " again (2 packages)\n"))
        << center->Output();
    const std::string rows =
        " qpc-later 2.0 qpc-notes>=1.0.0 qpc-later_2.0_all.deb\n"
        " qpc-notes 1.0.0 - qpc-notes_1.0.0_all.deb\n";
    // Waits for the last row of the new table, not only its heading, before the whole output is
    // checked.
    ASSERT_TRUE(center->WaitForOutput("qpc-later_2.0_all.deb\n")) << center->Output();
    EXPECT_NE(Squeezed(center->Output()).find(" again (2 packages)\n package version dependencies file\n"),
              std::string::npos)
        << center->Output();

    // The same listing on its front page.
    RunResult page = Shell("curl -sS http://127.0.0.1:8080/");
    // The front page at the center's root is fetched with curl and shows the same table, with the
    // same rows.
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_NE(Squeezed(page.out).find("package version dependencies file\n"), std::string::npos) << page.out;
    EXPECT_NE(Squeezed(page.out).find("qpc-later 2.0 qpc-notes>=1.0.0 qpc-later_2.0_all.deb\n"
                                      "qpc-notes 1.0.0 - qpc-notes_1.0.0_all.deb\n"),
              std::string::npos)
        << page.out;

    center->Signal(SIGTERM);
    RunResult ended = center->Wait();
    EXPECT_EQ(ended.status, 0);
    // The table printed after the second read is on standard output.
    EXPECT_NE(Squeezed(ended.out).find(rows), std::string::npos) << ended.out;
    for (const auto& u : atStart) {
        const auto said = LinesStartingWith(ended.err, "qor-pkg-center: skipped " + u.file + ": ");
        // The files present from the start are skipped at both reads, so each is reported twice;
        // the first report must hold the reason.
        ASSERT_EQ(said.size(), 2u) << ended.err;  // at start and when read again
        EXPECT_NE(said[0].find(u.reason), std::string::npos) << said[0];
    }
    for (const auto& u : later) {
        const auto said = LinesStartingWith(ended.err, "qor-pkg-center: skipped " + u.file + ": ");
        // Files added later are read once, at the second read, so each is reported once.
        ASSERT_EQ(said.size(), 1u) << ended.err;
        EXPECT_NE(said[0].find(u.reason), std::string::npos) << said[0];
    }
    // The duplicate is reported exactly once; of the two names, the .deb sorts first and is
    // served.
    EXPECT_EQ(LinesStartingWith(ended.err,
                                "qor-pkg-center: qpc-notes_1.0.0_all.deb and qpc-notes_1.0.0_all.qor.gpg "),
              std::vector<std::string>{"both hold qpc-notes 1.0.0: serving qpc-notes_1.0.0_all.deb"})
        << ended.err;
}

TEST_F(PackageCenterTool, KeepsItsAuthorityInACaDirSoADeviceTrustsItOnce) {
    Put("qpc-notes_1.0.0_all.deb", Deb("qpc-notes", "1.0.0"));
    const std::string ca = kWork + "/ca";
    auto first = Start({"--packages", kFolder, "--ca-dir", ca});
    const std::string banner = first->Output();
    EXPECT_NE(banner.find("  certificate authority: " + ca + "/ca.pem (kept in " + ca + " for later runs)\n"),
              std::string::npos)
        << banner;
    // The directory is the owner's alone, the key is readable by the owner only, and the
    // certificate is readable by all.
    EXPECT_EQ(FileMode(ca), 0700u);
    EXPECT_EQ(FileMode(ca + "/ca.key"), 0600u);
    EXPECT_EQ(FileMode(ca + "/ca.pem"), 0644u);
    const std::string pem = ReadFile(ca + "/ca.pem");

    // The trusted copy has one name, the README's.
    const std::string copy = "/usr/local/share/ca-certificates/qor-center.crt";
    const auto trust = LinesAfter(banner, "to trust it", "to stop trusting", "    ");
    ASSERT_EQ(trust.size(), 2u) << banner;
    // The trusted copy has one fixed name, whatever the --ca-dir.
    EXPECT_EQ(trust[0], "install -m 0644 " + ca + "/ca.pem " + copy);
    EXPECT_EQ(LinesAfter(banner, "to stop trusting", "\x01", "    "),
              std::vector<std::string>{"rm -f " + copy + " && update-ca-certificates --fresh"});
    // The README names the same path, so the banner and the documentation agree.
    EXPECT_NE(ReadFile(std::string(SourceDir()) + "/README.md").find(" " + copy + "\n"), std::string::npos);

    // This machine trusts the authority and nothing else (what the printed commands do is tried
    // by the tests above; here, what the trust lasts for).
    WriteFile("/etc/ssl/certs/ca-certificates.crt", pem);
    // Writing the certificate as the whole system bundle makes this machine trust that authority
    // alone, without running the printed commands.
    WriteFile("/etc/apt/qor_sources.list", "https://127.0.0.1:8443\n");
    EXPECT_NE(RunTool({"update"}).out.find("qor-pkg update successfully\n"), std::string::npos);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait().status, 0);

    // Started again: the same authority, which this machine already trusts.
    auto second = Start({"--packages", kFolder, "--ca-dir", ca});
    // The second start reuses the kept certificate byte for byte, so the update below succeeds
    // with no new trust step.
    EXPECT_EQ(ReadFile(ca + "/ca.pem"), pem);
    RunResult update = RunTool({"update"});
    EXPECT_NE(update.out.find("qor-pkg update successfully\n"), std::string::npos) << update.out;
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait().status, 0);
}

// Its key signs whatever a device will trust: it is kept only where no other user can read or
// change it, and what is there is never replaced.
TEST_F(PackageCenterTool, RefusesAnAuthorityDirectoryOthersCouldChange) {
    Put("qpc-notes_1.0.0_all.deb", Deb("qpc-notes", "1.0.0"));
    // Makes a directory with the given mode; chmod is used so that the umask cannot change the
    // mode.
    auto made = [](const std::string& dir, unsigned mode) {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), mode);
    };
    // A private directory already holding a certificate and a key whose mode is given; the key's
    // content is no PEM key.
    auto withFiles = [](const std::string& dir, unsigned keyMode) {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        WriteFile(dir + "/ca.pem", "certificate\n", 0644);
        WriteFile(dir + "/ca.key", "key\n", keyMode);
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& dir)> make;
        std::string err;  // after "qor-pkg-center: " + dir
    };
    const Case cases[] = {
        {"open", [&](const std::string& d) { made(d, 0777); },
         ": others can write to it (mode 0777); keep the certificate authority in a directory only you can "
         "change (mkdir -m 0700)\n"},
        {"group", [&](const std::string& d) { made(d, 0770); },
         ": others can write to it (mode 0770); keep the certificate authority in a directory only you can "
         "change (mkdir -m 0700)\n"},
        {"nobodys",
         [&](const std::string& d) {
             // A private directory, but owned by another uid, which the message must name.
             made(d, 0700);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         ": owned by another user (uid 65534)\n"},
        {"link",
         [&](const std::string& d) {
             made(d + "-real", 0700);
             fs::create_symlink(d + "-real", d);
         },
         ": a symbolic link; name the directory itself\n"},
        {"readable-key", [&](const std::string& d) { withFiles(d, 0644); },
         "/ca.key: others can read it (mode 0644); it must be yours alone (chmod 600)\n"},
        {"no-key",
         [&](const std::string& d) {
             withFiles(d, 0600);
             // The certificate is kept without its key: the center must not make a new key beside
             // it.
             fs::remove(d + "/ca.key");
         },
         ": holds ca.pem but not its key, ca.key\n"},
        {"linked-key",
         [&](const std::string& d) {
             withFiles(d, 0600);
             fs::remove(d + "/ca.key");
             WriteFile(d + "-key", "key\n", 0600);
             // The key is a link to a file elsewhere, even though that file's mode is private.
             fs::create_symlink(d + "-key", d + "/ca.key");
         },
         "/ca.key: a symbolic link; the key must be a file of its own\n"},
        {"not-a-key", [&](const std::string& d) { withFiles(d, 0600); },
         "/ca.key: not a private key in PEM form\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = kWork + "/ca-" + c.name;
        c.make(dir);
        // Listed before the run and compared after it: a refused directory is left exactly as it
        // was, never filled or replaced.
        const auto before = ListDir(dir);
        RunOptions o;
        o.program = BuiltCenter();
        o.args = {"--packages", kFolder, "--ca-dir", dir, "--log", "-"};
        RunResult r = RunTool(o);
        // Every refusal exits 1, prints nothing on standard output and gives exactly the message,
        // the directory's path included.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "qor-pkg-center: " + dir + c.err) << c.name;
        EXPECT_EQ(ListDir(dir), before) << c.name;
    }
}

// A second center on ports the first serves would split the requests with it, unseen: it refuses.
TEST_F(PackageCenterTool, ASecondCenterOnTheSamePortRefusesToStart) {
    Put("qpc-notes_1.0.0_all.deb", Deb("qpc-notes", "1.0.0"));
    // Waits for the callback line, so both of the first center's ports are open before the second
    // center tries them.
    auto first = Start({"--packages", kFolder, "--http", "--app-service"},
                       "  platform callbacks answered at http://127.0.0.1:8000\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The second case moves the package port to 8081, so that only the callback port collides.
    const Case cases[] = {
        {{"--http"},
         "qor-pkg-center: cannot listen on 127.0.0.1:8080: Address already in use (is another qor-pkg-center "
         "serving there? --port chooses another port)\n"},
        {{"--http", "--port", "8081", "--app-service"},
         "qor-pkg-center: application service: cannot listen on 127.0.0.1:8000: Address already in use (is "
         "another qor-pkg-center answering callbacks? qor-pkg sends them to this port only)\n"},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.program = BuiltCenter();
        o.args = {"--packages", kFolder, "--log", "-"};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        Process second(o);
        // The second center must never get as far as serving; the signal ends it in case it is
        // still running, and the exit status and message show why it stopped.
        EXPECT_FALSE(second.WaitForOutput("serving")) << second.Output();
        second.Signal(SIGTERM);
        RunResult r = second.Wait();
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The first still answers on its ports.
    EXPECT_EQ(Shell("curl -sSf -o /dev/null http://127.0.0.1:8080/ && curl -sSf -o /dev/null -d '{}' "
                    "http://127.0.0.1:8000/api/app/pkghook")
                  .status,
              0);
    // After both refusals the first center still ends cleanly.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait().status, 0);
}

}  // namespace
}  // namespace qor::test
