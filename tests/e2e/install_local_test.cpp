// qor-pkg install -d <file>: .deb and .qor.gpg files from disk, with the real dpkg, tar and gpg.
#include <fcntl.h>

#include <map>
#include <regex>

#include "internal/pkg/settings/settings.h"
#include "tests/e2e/install_fixture.h"

namespace qor::test {
namespace {

const std::string kUserDir = "/root/packages";
const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
const std::string kMarks = "/root/marks";

class LocalInstallTest : public InstallE2E {
  protected:
    void SetUp() override {
        InstallE2E::SetUp();
        std::filesystem::remove_all(kUserDir);
        std::filesystem::remove_all(kMarks);
        std::filesystem::create_directories(kUserDir);
        std::filesystem::create_directories(kMarks);
    }

    // A user's package file; its bytes are kept to show the install leaves it alone.
    std::string Place(const std::string& fileName, const std::string& bytes) {
        const std::string path = kUserDir + "/" + fileName;
        WriteFile(path, bytes, 0640);
        placed_[path] = bytes;
        return path;
    }
    void ExpectUserFilesUntouched() {
        for (const auto& [path, bytes] : placed_) {
            EXPECT_EQ(ReadFile(path), bytes) << path;
            EXPECT_EQ(FileMode(path), 0640u) << path;
        }
    }

    static std::string Deb(const std::string& package, const std::string& version = "1.0.0") {
        DebPackage deb;
        deb.package = package;
        deb.version = version;
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        return bytes.value_or("");
    }

  private:
    std::map<std::string, std::string> placed_;
};

TEST_F(LocalInstallTest, InstallsADebFile) {
    const std::string path = Place("plain_1.2.0_all.deb", Deb("plain", "1.2.0"));
    RunResult r = RunTool({"install", "-d", path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(DpkgInstalled("plain"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("plain")});
    EXPECT_EQ(ReadFile(kLastOperate),
              Lines({"request to install plain by local", "Start to install plain 1.2.0",
                     "install package success: plain", ""}));
    EXPECT_TRUE(r.out.starts_with(kLocked)) << r.out;
    EXPECT_NE(r.out.find("Setting up plain (1.2.0)"), std::string::npos) << "dpkg's output is shown\n"
                                                                         << r.out;
    EXPECT_TRUE(ReadFile(kProcessLog).starts_with("plain\n"));
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    ExpectUserFilesUntouched();
    EXPECT_EQ(center.Log().All().size(), 0u) << "a local install asks the package center nothing";

    // A success stays a success when the application service cannot be told.
    service.SetAnswer(500, "busy");
    r = RunTool({"-i", "-d", path, "--without-progress"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("Callback failed from install finish. err: busy\n")) << r.out;
    EXPECT_EQ(ReadFile(kLastOperate),
              Lines({"request to install plain by local", "Start to install plain 1.2.0",
                     "install package success: plain", ""}));
}

// The screen shows the fixed texts only; the info log says why each failure happened, in words an
// operator can act on (where the package name came from, which record was looked for).
TEST_F(LocalInstallTest, FailuresSendTheFailedCallbackAndLeaveNothing) {
    struct Case {
        std::string fileName;  // in the user's directory, unless it is a path of its own
        std::string bytes;     // no file at all when empty
        std::string package;   // as the FAILED callback names it
        std::string tail;
        std::string why;  // the line the info log gains, after the path
    };
    const Case cases[] = {
        // No "_": the record looked for is ".json", which no package installs.
        {"nameless.deb", Deb("nameless"), "", "",
         " failed: The package json file is not exist (the package name is the file name up to its first "
         "\"_\", and nameless.deb has none: name the file <package>_<version>_<architecture>.deb, or "
         ".qor.gpg)"},
        // Named for another package than the one inside: its record is looked for under the file's name.
        {"renamed_1.0.0_all.deb", Deb("inner"), "renamed", "",
         " failed: The package json file is not exist (looked for /usr/share/qor-applications/renamed.json: "
         "the package name is the file name up to its first \"_\")"},
        {"/no/such/dir/missing_1.0.deb", "", "missing",
         "local file not found. localFilePath: /no/such/dir/missing_1.0.deb\n",
         " failed: open /no/such/dir/missing_1.0.deb: No such file or directory"},
        {"broken_1.0_all.deb", "not a debian package", "broken", "", " failed: exit status 1"},
    };
    for (const Case& c : cases) {
        service.ClearLog();
        const std::string path = c.bytes.empty() ? c.fileName : Place(c.fileName, c.bytes);
        const std::string logBefore = ReadFile(kInfoLog);
        RunResult r = RunTool({"install", "-d", path});
        EXPECT_EQ(r.status, 1) << c.fileName;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed(c.package)}) << c.fileName;
        EXPECT_NE(r.out.find(c.tail), std::string::npos) << r.out;
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{}) << c.fileName;
        EXPECT_FALSE(PathExists(kLastOperate)) << c.fileName;
        // The screen is as it was; the info log holds what it showed and, last, the reason.
        const std::string note = "install -d " + path + c.why + "\n";
        EXPECT_EQ(r.out.find(note), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(kInfoLog), logBefore + r.out + note) << c.fileName;
    }
    EXPECT_TRUE(DpkgInstalled("nameless")) << "dpkg ran; only the record check failed";
    EXPECT_TRUE(DpkgInstalled("inner"));
    ExpectUserFilesUntouched();
}

TEST_F(LocalInstallTest, InstallsAnEncryptedPackageWithItsScripts) {
    // pre.sh runs before dpkg and brings post.sh along: each script is looked for just before its turn.
    const std::string pre =
        "echo pre ran\n"
        "test ! -e " +
        kApps +
        "/sealed.json || exit 9\n"
        "touch " +
        kMarks +
        "/pre\n"
        "printf 'test -e " +
        kApps + "/sealed.json || exit 8\\ntouch " + kMarks +
        "/post\\necho post ran\\n' > \"$(dirname \"$0\")/post.sh\"\n";
    auto sealed = BuildQorGpg({{"sealed_1.3.0_all.deb", Deb("sealed", "1.3.0")},
                               {"pre.sh", pre},
                               {"sealed.json", RequirementsJson(kPlatformVersion)}});
    ASSERT_TRUE(sealed) << sealed.error().text;
    const std::string path = Place("sealed_1.3.0_all.qor.gpg", *sealed);

    RunResult r = RunTool({"install", "-d", path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(PathExists(kMarks + "/pre"));
    EXPECT_TRUE(PathExists(kMarks + "/post"));
    EXPECT_TRUE(DpkgInstalled("sealed"));
    EXPECT_TRUE(r.out.starts_with(kLocked +
                                  "Execute gpg command successfully!\nExecute tar command successfully!\n" +
                                  "Qorvix minimum supported version is: " + kPlatformVersion + "\npre ran\n"))
        << r.out;
    EXPECT_NE(r.out.find("\npost ran\n"), std::string::npos) << r.out;
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("sealed")});
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    ExpectUserFilesUntouched();
}

TEST_F(LocalInstallTest, AnEncryptedPackageIsRefusedBeforeItsScriptsWhenItCannotBeUsed) {
    auto archive = [&](const std::string& name, const std::string& preBody, const std::string* requirements,
                       const std::string& passphrase = "") {
        Members m = {{name + "_1.0.0_all.deb", Deb(name)}, {"pre.sh", preBody}};
        if (requirements)
            m.push_back({name + ".json", *requirements});
        auto bytes = BuildQorGpg(m, passphrase);
        EXPECT_TRUE(bytes) << bytes.error().text;
        return bytes.value_or("");
    };
    const std::string tooNew = RequirementsJson("2.1.0.8");
    const std::string fits = RequirementsJson("2.1");
    struct Case {
        std::string name;
        std::string bytes;
        bool preRan;
        std::string shown;  // a pattern of what the output shows
    };
    const Case cases[] = {
        {"old", archive("old", "touch " + kMarks + "/old\n", &tooNew), false,
         "Qorvix minimum supported version is: 2\\.1\\.0\\.8\nCurrent Qorvix is not the minimum installable "
         "version, and the application cannot be installed!\n"},
        {"noreq", archive("noreq", "touch " + kMarks + "/noreq\n", nullptr), false,
         "Read (/temp/qor-pkg/sys-[0-9a-f-]{36}/noreq\\.json) failed! err: \\1 is not existed\n"},
        {"foreign", archive("foreign", "touch " + kMarks + "/foreign\n", &fits, "not the platform's"), false,
         "Execute gpg command failed\\. err: exit status 2\n"},
        {"prefail", archive("prefail", "touch " + kMarks + "/prefail\necho giving up\nexit 3\n", &fits), true,
         "giving up\ndelete prefail dpkg info from /var/lib/dpkg/info successfully!\n"
         "Failed to execute shell script within package\\. err:exit status 3\n"},
    };
    for (const Case& c : cases) {
        service.ClearLog();
        const std::string path = Place(c.name + "_1.0.0_all.qor.gpg", c.bytes);
        RunResult r = RunTool({"install", "-d", path});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.shown))) << c.name << "\n" << r.out;
        EXPECT_EQ(PathExists(kMarks + "/" + c.name), c.preRan) << c.name;
        EXPECT_FALSE(DpkgInstalled(c.name)) << c.name;
        EXPECT_FALSE(PathExists(kApps + "/" + c.name + ".json")) << c.name;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed(c.name)}) << c.name;
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_FALSE(PathExists(kLastOperate));
    ExpectUserFilesUntouched();
}

// A file name without "_" gives an empty package name: a failed set-up then removes nothing from
// dpkg's records (the name would match every hidden entry), but still says it is done.
TEST_F(LocalInstallTest, AFailedSetUpWithoutAPackageNameRemovesNothingButSaysSo) {
    const std::string hidden = "/var/lib/dpkg/info/.qor-test-keep";
    WriteFile(hidden, "kept\n");
    auto sealed = BuildQorGpg({{"unnamed.deb", Deb("unnamed")},
                               {".json", RequirementsJson("2.0")},
                               {"pre.sh", "echo giving up\nexit 3\n"}});
    ASSERT_TRUE(sealed) << sealed.error().text;
    const std::string path = Place("unnamed.qor.gpg", *sealed);

    RunResult r = RunTool({"install", "-d", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.ends_with("giving up\ndelete  dpkg info from /var/lib/dpkg/info successfully!\n"
                        "Failed to execute shell script within package. err:exit status 3\n"))
        << r.out;
    EXPECT_EQ(ReadFile(hidden), "kept\n");
    EXPECT_FALSE(DpkgInstalled("unnamed"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("")});
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    ExpectUserFilesUntouched();
    std::filesystem::remove(hidden);
}

// Reading only the first line (`qor-pkg install -d P | head -1`) and going away never stops the
// install: it ends as it would have, told to the application service and written down, status 0.
TEST_F(LocalInstallTest, AReaderThatGoesAwayNeverStopsAnInstall) {
    // The package's set-up script waits until the reader of the tool's output has gone, so that
    // the tool's next lines meet a pipe nobody reads.
    auto sealed = BuildQorGpg({{"piped_1.0.0_all.deb", Deb("piped")},
                               {"piped.json", RequirementsJson("2.0")},
                               {"pre.sh", "while [ ! -e " + kMarks +
                                              "/gone ]; do sleep 0.05; done\n"
                                              "echo the reader has gone\n"}});
    ASSERT_TRUE(sealed) << sealed.error().text;
    const std::string path = Place("piped_1.0.0_all.qor.gpg", *sealed);
    RunOptions o;
    o.program = "/bin/bash";
    // The reader takes one line, closes its end of the pipe, then says it has gone.
    o.args = {"-c", "/usr/local/bin/qor-pkg install -d " + path + " > >(head -1 > " + kMarks +
                        "/first; exec 0<&-; touch " + kMarks + "/gone); echo $? > " + kMarks + "/status"};
    (void)ToolPath();
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(kMarks + "/first"), kLocked);
    EXPECT_EQ(ReadFile(kMarks + "/status"), "0\n");
    EXPECT_TRUE(DpkgInstalled("piped"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("piped")});
    EXPECT_TRUE(ReadFile(kLastOperate).ends_with("install package success: piped\n\n"))
        << ReadFile(kLastOperate);
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    // Every line still reached the info log and the install's own log.
    for (const std::string& log : {std::string("/var/lib/qor-pkg/qor_pkg_info.log"), kProcessLog})
        EXPECT_NE(ReadFile(log).find("the reader has gone\n"), std::string::npos) << log;
    (void)command::RunCommand("dpkg --purge piped >/dev/null 2>&1");
}

// After a failed set-up the tool deletes what dpkg kept of that package alone, and nothing that
// dpkg still needs: another package's records, one dpkg knows, or any while another dpkg runs.
TEST_F(LocalInstallTest, AFailedSetUpDeletesOnlyThePackagesOwnLeftoverRecords) {
    const std::string info = "/var/lib/dpkg/info/";
    auto dpkgInstall = [](const std::string& package, const std::string& version) {
        const std::string file = "/tmp/" + package + ".deb";
        WriteFile(file, Deb(package, version));
        ASSERT_TRUE(command::RunCommand("dpkg -i " + file + " >/dev/null 2>&1")) << package;
        std::filesystem::remove(file);
    };
    // Debian names may hold dots: demo.tools is installed beside the demo that fails.
    dpkgInstall("demo.tools", "1.0.0");
    // What a set-up that failed earlier may have left of demo: dpkg does not know it.
    const std::vector<std::string> leftovers = {"demo.list", "demo.postinst", "demo:amd64.md5sums"};
    // dpkg's lock, as another dpkg holds it.
    struct Holder {
        int fd = -1;
        void Take() {
            fd = ::open("/var/lib/dpkg/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(fd, F_SETLK, &l), 0);
        }
        ~Holder() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    struct Case {
        std::string name, package, post;
        bool dpkgBusy;
        std::string said;
        bool leftoversGo;
    } cases[] = {
        {"dpkg never ran", "demo", "", false, "delete demo dpkg info from /var/lib/dpkg/info successfully!\n",
         true},
        {"installed, then its own script failed", "demo", "exit 4\n", false,
         "keep demo dpkg info in /var/lib/dpkg/info: dpkg lists it as installed\n", false},
        {"another dpkg holds the lock", "demo", "", true,
         "keep demo dpkg info in /var/lib/dpkg/info: dpkg is in use by another process\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearLog();
        for (const std::string& l : leftovers)
            WriteFile(info + l, "left\n");
        Members m = {{c.package + "_1.0.0_all.deb", Deb(c.package)},
                     {c.package + ".json", RequirementsJson("2.0")}};
        // pre.sh fails before dpkg runs; post.sh fails after dpkg installed the package.
        m.push_back(c.post.empty() ? std::pair<std::string, std::string>{"pre.sh", "exit 3\n"}
                                   : std::pair<std::string, std::string>{"post.sh", c.post});
        auto sealed = BuildQorGpg(m);
        ASSERT_TRUE(sealed) << sealed.error().text;
        const std::string path = Place(c.package + "_1.0.0_all.qor.gpg", *sealed);
        Holder busy;
        if (c.dpkgBusy)
            busy.Take();
        RunResult r = RunTool({"install", "-d", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        // (An install by dpkg replaces the leftovers with records of its own.)
        for (const std::string& l : leftovers)
            EXPECT_TRUE(!c.post.empty() || PathExists(info + l) != c.leftoversGo) << l;
        EXPECT_TRUE(DpkgInstalled("demo.tools"));
        for (const std::string own : {"demo.tools.list", "demo.tools.md5sums"})
            EXPECT_TRUE(PathExists(info + own)) << own;
        if (!c.post.empty()) {
            // dpkg can still list and remove what it installed.
            EXPECT_TRUE(command::RunCommand("dpkg -L demo >/dev/null 2>&1").has_value());
            EXPECT_TRUE(command::RunCommand("dpkg --purge demo >/dev/null 2>&1").has_value());
        }
        for (const std::string& l : leftovers)
            std::filesystem::remove(info + l);
    }
    EXPECT_TRUE(command::RunCommand("dpkg --purge demo.tools >/dev/null 2>&1").has_value());
}

TEST_F(LocalInstallTest, ThePassphraseNeverShowsInTheProcessList) {
    // A gpg in front of the real one takes the process list while it runs, as any user could.
    WriteFile("/root/wrap/gpg",
              "#!/bin/sh\nps -eo args > /root/ps.txt\ntr '\\0' ' ' < /proc/$$/cmdline > /root/gpg-args.txt\n"
              "exec /usr/bin/gpg \"$@\"\n",
              0755);
    auto sealed =
        BuildQorGpg({{"quiet_1.0.0_all.deb", Deb("quiet")}, {"quiet.json", RequirementsJson("2.0")}});
    ASSERT_TRUE(sealed);
    const std::string path = Place("quiet_1.0.0_all.qor.gpg", *sealed);
    RunOptions o;
    o.args = {"install", "-d", path};
    o.env = {"PATH=/root/wrap:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string ps = ReadFile("/root/ps.txt");
    EXPECT_NE(ps.find("--passphrase-fd"), std::string::npos) << ps;
    EXPECT_EQ(ps.find(settings::kPackagePassphrase), std::string::npos) << ps;
    EXPECT_EQ(ReadFile("/root/gpg-args.txt").find(settings::kPackagePassphrase), std::string::npos);
}

}  // namespace
}  // namespace qor::test
