// Root runs the tool; another local user (nobody) tries to make root fetch, install or run what
// that user chose, or to stop root's commands, through the places the tool keeps on the machine.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "tests/e2e/remove_fixture.h"

namespace qor::test {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
const std::string kSourceList = "/etc/apt/qor_sources.list";
const std::string kMarks = "/root/marks";  // only root can write here

// Runs a shell script as nobody, beside root.
RunResult AsNobody(const std::string& script) {
    RunOptions o;
    o.program = "/bin/bash";
    o.args = {"-c", script};
    o.asNobody = true;
    return RunTool(o);
}

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// The entries of /temp moved aside from /temp/qor-pkg.
std::vector<std::string> MovedAside() {
    std::vector<std::string> moved;
    for (const auto& name : ListDir("/temp"))
        if (name.starts_with("qor-pkg.moved-"))
            moved.push_back(name);
    return moved;
}

// The work area as root makes it.
void RootsWorkArea() {
    std::filesystem::create_directories("/temp/qor-pkg");
    ::chmod("/temp", 0755);
    ::chmod("/temp/qor-pkg", 01777);
}

class LocalUsers : public RemoveE2E {
  protected:
    void SetUp() override {
        RemoveE2E::SetUp();
        std::filesystem::remove_all(kMarks);
        std::filesystem::create_directories(kMarks);
    }
};

TEST_F(LocalUsers, TheSourceListRootMakesIsRootsAlone) {
    // A device without /etc/apt, where root's first command of all is a query.
    std::filesystem::remove_all("/etc/apt");
    RunResult first = RunTool({"list"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(FileMode("/etc/apt"), 0755u);
    EXPECT_EQ(FileMode(kSourceList), 0644u);
    EXPECT_EQ(OwnerOf(kSourceList), 0u);

    // The operator names the center in the list as root made it; nobody would put its own there.
    std::ofstream(kSourceList, std::ios::app) << center.BaseUrl() << "\n";
    FakeCenter other;
    ASSERT_TRUE(other.Started());
    RunResult attack =
        AsNobody("printf '%s\\n' " + other.BaseUrl() + " > " + kSourceList + " || exit 3; touch /etc/apt/x");
    EXPECT_EQ(attack.status, 3) << attack.err;
    EXPECT_EQ(ReadFile(kSourceList), center.BaseUrl() + "\n");

    Publish("demo-notes");
    RunResult update = RunTool({"update"});
    EXPECT_NE(update.out.find("qor-pkg update successfully\n"), std::string::npos) << update.out;
    EXPECT_EQ(center.Log().Matching("POST", kCacheUpdatePath).size(), 1u);
    EXPECT_EQ(other.Log().All().size(), 0u) << "root asked the other user's center";
}

TEST_F(LocalUsers, ASourceListOthersCouldWriteStopsRootsCommands) {
    struct Case {
        std::string name;
        uid_t owner;
    } cases[] = {{"root's, 0666", 0}, {"nobody's", kNobody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kInfoLog);
        WriteFile(kSourceList, center.BaseUrl() + "\n", 0666);
        ASSERT_EQ(::chown(kSourceList.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(kSourceList.c_str(), 0666), 0);
        ASSERT_EQ(::chmod("/etc/apt", 0777), 0);
        // Open as it is, nobody may have written its own center there.
        ASSERT_EQ(AsNobody("printf '\\n' >> " + kSourceList).status, 0);

        // What it says is not root's word: root does not make it its own, and asks the operator.
        for (const char* word : {"update", "-v"}) {
            RunResult r = RunTool({word});
            EXPECT_EQ(r.status, 1) << word;
            EXPECT_EQ(r.out, "/etc/apt/qor_sources.list can be changed by other users (owner " +
                                 std::string(c.owner == 0 ? "root" : "uid 65534") +
                                 ", mode 0666): check what it says, then make it root's alone (chown "
                                 "root:root, chmod 0644)\n")
                << word;
        }
        EXPECT_EQ(center.Log().All().size(), 0u);
        EXPECT_EQ(FileMode(kSourceList), 0666u);
        EXPECT_EQ(OwnerOf(kSourceList), c.owner);
        // The directory, root's own, is closed to others all the same.
        EXPECT_EQ(FileMode("/etc/apt"), 0755u);

        // Once the operator has looked and made it root's, root goes on.
        ASSERT_EQ(::chown(kSourceList.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(kSourceList.c_str(), 0644), 0);
        RunResult r = RunTool({"-v"});
        EXPECT_EQ(r.out, "qor-pkg v2.0.1\n");
        EXPECT_EQ(r.status, 0);
    }

    // Another user's link in its place is not followed: root says so and does nothing.
    ::chmod("/etc/apt", 0777);
    ASSERT_EQ(AsNobody("rm -f " + kSourceList +
                       " && echo https://other.test > /tmp/mine && ln -s /tmp/mine " + kSourceList)
                  .status,
              0);
    RunResult r = RunTool({"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "/etc/apt/qor_sources.list is a symbolic link of uid 65534: root reads only a file of its own "
              "there\n");
    EXPECT_EQ(center.Log().All().size(), 0u);
}

TEST_F(LocalUsers, AWorkAreaTakenByAnotherUserIsMovedAside) {
    Publish("demo-safe");
    WriteCatalogue();
    struct Case {
        std::string name, squat;
    } cases[] = {
        {"a directory of nobody's", "mkdir /temp/qor-pkg && chmod 1777 /temp/qor-pkg"},
        {"a link to the state directory", "ln -s /var/lib/qor-pkg /temp/qor-pkg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("/temp");
        // /temp open to every user, as /tmp is.
        std::filesystem::create_directory("/temp");
        ::chmod("/temp", 01777);
        ASSERT_EQ(AsNobody(c.squat).status, 0);
        std::filesystem::remove(kInfoLog);

        // While root installs, nobody takes every work directory it sees away from root.
        Process attacker([] {
            RunOptions o;
            o.program = "/bin/bash";
            o.args = {"-c",
                      "while [ ! -e /tmp/stop ]; do for d in /temp/qor-pkg/sys-*/; do [ -d \"$d\" ] && "
                      "mv \"${d%/}\" /temp/qor-pkg/stolen-$RANDOM 2>/dev/null && echo \"$d\" >> /tmp/stolen; "
                      "done; sleep 0.01; done"};
            o.asNobody = true;
            return o;
        }());
        RunResult r = RunTool({"install", "demo-safe", "--without-progress"});
        WriteFile("/tmp/stop", "");
        attacker.Wait();
        std::filesystem::remove("/tmp/stop");

        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(DpkgInstalled("demo-safe"));
        EXPECT_FALSE(PathExists("/tmp/stolen")) << ReadFile("/tmp/stolen");
        EXPECT_EQ(FileMode("/temp/qor-pkg"), 01777u);
        EXPECT_EQ(OwnerOf("/temp/qor-pkg"), 0u);
        auto moved = MovedAside();
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(OwnerOf("/temp/" + moved[0]), kNobody);
        EXPECT_NE(
            ReadFile(kInfoLog).find("/temp/qor-pkg was not root's own directory (owner uid 65534): moved "
                                    "aside to /temp/" +
                                    moved[0] + "\n"),
            std::string::npos);
        EXPECT_TRUE(PathExists("/var/lib/qor-pkg/lock")) << "root's work stayed out of the state directory";
        EXPECT_EQ(r.out.find("was not root's"), std::string::npos) << "said in the info log only";
        Purge("demo-safe");
    }
}

TEST_F(LocalUsers, PlacesOthersCanChangeAreClosedOrRefused) {
    // Left open by an earlier version: root takes the write access of others away.
    std::filesystem::create_directories("/var/lib/qor-pkg");
    std::filesystem::create_directories(kApps);
    ::chmod("/var/lib/qor-pkg", 0777);
    ::chmod(kApps.c_str(), 0777);
    WriteFile(kCatalogue, center.CatalogueJson(), 0666);
    ASSERT_EQ(RunTool({"-v"}).out, "qor-pkg v2.0.1\n");
    EXPECT_EQ(FileMode("/var/lib/qor-pkg"), 0755u);
    EXPECT_EQ(FileMode(kApps), 0755u);
    const std::string log = ReadFile(kInfoLog);
    for (const std::string& path : {std::string("/var/lib/qor-pkg"), kApps})
        EXPECT_NE(log.find("Other users could change " + path + " "), std::string::npos) << log;
    // A catalogue others could write says what they chose: dropped, for the next update to fetch.
    EXPECT_FALSE(PathExists(kCatalogue));
    EXPECT_NE(log.find(kCatalogue + " could be changed by other users (owner root, mode 0666): removed\n"),
              std::string::npos)
        << log;
    for (const std::string& planted : {std::string("/var/lib/qor-pkg/x"), kApps + "/x.json", kCatalogue})
        EXPECT_NE(AsNobody("echo x >> " + planted).status, 0) << planted;

    // What root cannot take for its own, it does not use, and says why.
    struct Case {
        std::string name;
        std::function<void()> make;
        std::vector<std::string> args;
        std::string shown;
        int status;
    } cases[] = {
        {"records of nobody's",
         [] { ::chown(kApps.c_str(), kNobody, 0); },
         {"installed"},
         "/usr/share/qor-applications belongs to uid 65534: root keeps its files only in a directory of its "
         "own\n",
         1},
        {"a linked state directory",
         [] {
             std::filesystem::rename("/var/lib/qor-pkg", "/var/lib/qor-pkg.real");
             std::filesystem::create_directory_symlink("/var/lib/qor-pkg.real", "/var/lib/qor-pkg");
         },
         {"-v"},
         "/var/lib/qor-pkg is a symbolic link: root keeps its files only in a real directory of its own\n",
         1},
        {"/temp open to all without the sticky bit",
         [] { ::chmod("/temp", 0777); },
         {"remove", "demo"},
         kLocked +
             "/temp can be changed by other users (owner root, mode 0777): root keeps no work files below "
             "it\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("/var/lib/qor-pkg");
        std::filesystem::remove_all("/var/lib/qor-pkg.real");
        std::filesystem::remove_all(kApps);
        std::filesystem::remove_all("/temp");
        std::filesystem::create_directories(kApps);
        ::chmod(kApps.c_str(), 0755);
        WriteFile(kApps + "/demo.json", AppRecordJson("demo", "1.0.0", "demo.png"));
        ASSERT_EQ(RunTool({"-v"}).status, 0);
        RootsWorkArea();
        c.make();
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.out, c.shown);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(LocalUsers, TheWorkDirectoryStaysRootsAloneWhileScriptsRun) {
    // The package script looks at its own directory, and nobody tries to put a post.sh of its own
    // there for root to run.
    const std::string pre = "d=$(dirname \"$0\")\nstat -c %a \"$d\" > " + kMarks +
                            "/mode\nsetpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "
                            "\"printf 'id -u > " +
                            kMarks + "/planted\\n' > $d/post.sh\" 2>/dev/null\necho $? > " + kMarks +
                            "/attempt\n";
    for (unsigned dot : {0777u, 0755u}) {
        SCOPED_TRACE(dot);
        DebPackage deb;
        deb.package = "sealed";
        auto debBytes = BuildDeb(deb);
        ASSERT_TRUE(debBytes);
        // Made as most packages are: `tar czf x.qor -C dir .`, so its first entry is "./".
        auto sealed = BuildQorGpg(
            {{"sealed_1.0.0_all.deb", *debBytes}, {"pre.sh", pre}, {"sealed.json", RequirementsJson("2.0")}},
            "", dot);
        ASSERT_TRUE(sealed) << sealed.error().text;
        WriteFile("/root/sealed_1.0.0_all.qor.gpg", *sealed, 0644);

        RunResult r = RunTool({"install", "-d", "/root/sealed_1.0.0_all.qor.gpg"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadFile(kMarks + "/mode"), "700\n");
        EXPECT_NE(ReadFile(kMarks + "/attempt"), "0\n");
        EXPECT_FALSE(PathExists(kMarks + "/planted")) << "root ran nobody's script";
        EXPECT_TRUE(DpkgInstalled("sealed"));
        installed_.push_back("sealed");
        Purge("sealed");
        std::filesystem::remove_all(kMarks);
        std::filesystem::create_directories(kMarks);
    }
}

TEST_F(LocalUsers, NamesOthersTakeInTheWorkAreaAreTakenBack) {
    Publish("demo-notes");
    WriteCatalogue();
    RootsWorkArea();
    const std::string squat =
        "mkdir -p /temp/qor-pkg/sys-shell.log/inner && touch /temp/qor-pkg/sys-shell.log/inner/f";

    ASSERT_EQ(AsNobody(squat).status, 0);
    RunResult installed = RunTool({"install", "demo-notes", "--without-progress"});
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_NE(installed.out.find("Setting up demo-notes (1.0.0) ...\n"), std::string::npos) << installed.out;
    EXPECT_TRUE(DpkgInstalled("demo-notes"));
    installed_.push_back("demo-notes");

    ASSERT_EQ(AsNobody(squat).status, 0);
    RunResult removed = RunTool({"remove", "demo-notes"});
    EXPECT_TRUE(removed.out.ends_with(kUninstalled)) << removed.out;
    EXPECT_FALSE(DpkgKnows("demo-notes"));

    ASSERT_EQ(AsNobody("mkdir /temp/qor-pkg/cache.zip && touch /temp/qor-pkg/cache.zip/f").status, 0);
    RunResult updated = RunTool({"update"});
    EXPECT_NE(updated.out.find("qor-pkg update successfully\n"), std::string::npos) << updated.out;
    EXPECT_FALSE(PathExists("/temp/qor-pkg/cache.zip"));

    // A name root cannot clear (a mount point here) stops the command, saying which and why.
    std::filesystem::create_directories("/tmp/held");
    for (const std::string name : {"sys-shell.log", "cache.zip"}) {
        std::filesystem::remove_all("/temp/qor-pkg/" + name);
        std::filesystem::create_directory("/temp/qor-pkg/" + name);
        ASSERT_EQ(::mount("/tmp/held", ("/temp/qor-pkg/" + name).c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    RunResult blocked = RunTool({"install", "demo-notes", "--without-progress"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.out.find("Cannot create the shell log: rmdir /temp/qor-pkg/sys-shell.log: Device or "
                               "resource busy\n"),
              std::string::npos)
        << blocked.out;
    RunResult notUpdated = RunTool({"update"});
    EXPECT_NE(notUpdated.out.find("rmdir /temp/qor-pkg/cache.zip: Device or resource busy\n"
                                  "qor-pkg update failed: download file cache.zip failed！\n"),
              std::string::npos)
        << notUpdated.out;
    for (const std::string name : {"sys-shell.log", "cache.zip"})
        ::umount2(("/temp/qor-pkg/" + name).c_str(), MNT_DETACH);
}

TEST_F(LocalUsers, LogsOnlyRootWritesAreRootsAlone) {
    Publish("demo-notes");
    WriteCatalogue();
    // Left by an earlier version, in a state directory open to all: nobody's lines, with terminal
    // controls, in the logs that only root's installs write.
    ::chmod("/var/lib/qor-pkg", 0777);
    ASSERT_EQ(AsNobody("printf 'demo-notes\\n\\033]0;pwned\\007forged\\n' > " + kProcessLog +
                       " && printf 'forged\\n' > " + kLastOperate)
                  .status,
              0);

    RunResult r = RunTool({"install", "demo-notes", "--without-progress"});
    ASSERT_EQ(r.status, 0) << r.out;
    installed_.push_back("demo-notes");
    for (const std::string& log : {kProcessLog, kLastOperate}) {
        EXPECT_EQ(FileMode(log), 0644u) << log;
        EXPECT_EQ(OwnerOf(log), 0u) << log;
        EXPECT_EQ(ReadFile(log).find("forged"), std::string::npos) << log;
        EXPECT_NE(AsNobody("printf 'forged\\n' >> " + log).status, 0) << log;
    }
    EXPECT_TRUE(ReadFile(kProcessLog).starts_with("demo-notes\n"));
    // The info log is every user's: their commands write it too.
    EXPECT_EQ(FileMode(kInfoLog), 0666u);
    EXPECT_EQ(AsNobody("/usr/local/bin/qor-pkg -v").out, "qor-pkg v2.0.1\n");
    EXPECT_TRUE(ReadFile(kInfoLog).ends_with("qor-pkg v2.0.1\n"));
}

// A device set up by an earlier version: the state directory open to all, the files in it open to
// all or nobody's, a lock of nobody's (held by nobody, or nobody's link to a file that refuses every
// other login once it exists), a catalogue whose origin nobody rewrote to a center of its own.
// Root's commands trust nothing of it and follow none of it.
TEST_F(LocalUsers, AnEarlierVersionsLayoutIsNeitherTrustedNorFollowed) {
    FakeCenter theirs;
    ASSERT_TRUE(theirs.Started());
    DebPackage planted;
    planted.package = "qod-app";
    planted.postinst = "touch " + kMarks + "/theirs-ran\n";
    auto plantedBytes = BuildDeb(planted);
    ASSERT_TRUE(plantedBytes);
    theirs.Publish({MakeApp(1, "qod-app", "1.0.0"), "", *plantedBytes});
    Publish("qod-app");
    DebPackage local;
    local.package = "qod-local";
    auto localBytes = BuildDeb(local);
    ASSERT_TRUE(localBytes);
    WriteFile(kMarks + "/qod-local_1.0.0_all.deb", *localBytes, 0600);
    const std::string kNologin = "/etc/nologin";
    std::filesystem::remove(kNologin);

    std::unique_ptr<Process> holder;  // nobody, holding flock on its own lock file
    struct Lock {
        std::string name;
        std::function<void()> make;
    } locks[] = {
        {"a lock nobody holds",
         [&] {
             RunOptions o;
             o.program = "/bin/bash";
             o.args = {"-c", "exec 9>>/var/lib/qor-pkg/lock && flock 9 && echo held && exec sleep 600"};
             o.asNobody = true;
             holder = std::make_unique<Process>(o);
             ASSERT_TRUE(holder->WaitForOutput("held")) << holder->Output();
         }},
        {"a lock that is nobody's link to /etc/nologin",
         [] { ASSERT_EQ(AsNobody("ln -s /etc/nologin /var/lib/qor-pkg/lock").status, 0); }},
    };
    for (const Lock& lock : locks) {
        SCOPED_TRACE(lock.name);
        // The layout: everything open to all, nobody's where nobody could have made it.
        std::filesystem::remove_all("/var/lib/qor-pkg");
        std::filesystem::create_directories("/var/lib/qor-pkg");
        ::chmod("/var/lib/qor-pkg", 0777);
        auto catalogue = model::DecodeAs<model::CacheFileStruct>(center.CatalogueJson());
        ASSERT_TRUE(catalogue);
        catalogue->Origin = theirs.BaseUrl();
        ASSERT_EQ(
            AsNobody("printf '%s' '" + model::Encode(*catalogue) + "' > " + kCatalogue + " && chmod 666 " +
                     kCatalogue + " && touch " + kInfoLog + " " + kProcessLog + " " + kLastOperate +
                     " && chmod 666 " + kInfoLog + " " + kProcessLog + " " + kLastOperate)
                .status,
            0);
        lock.make();
        ASSERT_FALSE(HasFatalFailure());

        // The catalogue nobody rewrote names no center root asks: root has none until it updates.
        RunResult install = RunTool({"install", "qod-app", "--without-progress"});
        EXPECT_EQ(install.out.find("locked by another process"), std::string::npos) << install.out;
        EXPECT_EQ(theirs.Log().All().size(), 0u) << "root asked the center nobody named\n" << install.out;
        EXPECT_FALSE(PathExists(kMarks + "/theirs-ran"));
        EXPECT_EQ(ReadFile(kCatalogue).find(theirs.BaseUrl()), std::string::npos)
            << "root kept nobody's catalogue";

        // Every command that writes gets its own lock, and root never makes the file nobody aimed at.
        RunResult update = RunTool({"update"});
        EXPECT_NE(update.out.find("qor-pkg update successfully\n"), std::string::npos) << update.out;
        install = RunTool({"install", "qod-app", "--without-progress"});
        EXPECT_EQ(install.status, 0) << install.out;
        EXPECT_TRUE(DpkgInstalled("qod-app")) << install.out;
        RunResult fromDisk = RunTool({"install", "-d", kMarks + "/qod-local_1.0.0_all.deb"});
        EXPECT_EQ(fromDisk.status, 0) << fromDisk.out;
        EXPECT_TRUE(DpkgInstalled("qod-local")) << fromDisk.out;
        for (const std::string package : {"qod-app", "qod-local"}) {
            RunResult removed = RunTool({"remove", package});
            EXPECT_TRUE(removed.out.ends_with(kUninstalled)) << removed.out;
            Purge(package);
        }
        EXPECT_FALSE(PathExists(kNologin)) << "root made the file nobody's link named";
        EXPECT_EQ(theirs.Log().All().size(), 0u);
        EXPECT_FALSE(PathExists(kMarks + "/theirs-ran"));
        struct stat st {};
        ASSERT_EQ(::lstat("/var/lib/qor-pkg/lock", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        holder.reset();
        std::filesystem::remove(kNologin);
    }

    // A source list open to others: root's update stops, naming the list to check, and asks no center.
    for (uid_t owner : {0u, kNobody}) {
        SCOPED_TRACE(owner);
        center.ClearLog();
        WriteFile(kSourceList, theirs.BaseUrl() + "\n" + center.BaseUrl() + "\n", 0666);
        ASSERT_EQ(::chown(kSourceList.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(kSourceList.c_str(), 0666), 0);
        RunResult update = RunTool({"update"});
        EXPECT_NE(update.out.find(kSourceList), std::string::npos) << update.out;
        EXPECT_EQ(update.out.find("update successfully"), std::string::npos) << update.out;
        EXPECT_EQ(theirs.Log().All().size(), 0u) << update.out;
        EXPECT_EQ(center.Log().Matching("POST", kCacheUpdatePath).size(), 0u) << update.out;
    }
}

// A device an earlier version set up: state directory 0777, files 0666, and what another user put
// there meanwhile. Whether the package's postinst ran on the upgrade or not, root trusts none of it
// and follows none of it.
TEST_F(LocalUsers, AnEarlierVersionsLayoutIsNeverTrusted) {
    const std::string kLock = "/var/lib/qor-pkg/lock";
    const std::string kMark = "/var/lib/qor-pkg/appcenter.mark";
    const std::string postinst = std::string(SourceDir()) + "/packaging/deb/postinst";
    Publish("demo-notes");
    FakeCenter other;
    ASSERT_TRUE(other.Started());
    struct Case {
        std::string name, lock;  // what nobody makes of the lock
        bool postinst;
    } cases[] = {
        {"nobody's lock, held", "touch " + kLock + " && chmod 0666 " + kLock, false},
        {"nobody's link as the lock", "ln -s /etc/nologin " + kLock, false},
        {"root's lock left open, held", "", false},
        {"nobody's lock, held, after postinst", "touch " + kLock + " && chmod 0666 " + kLock, true},
        {"nobody's link, after postinst", "ln -s /etc/nologin " + kLock, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("/var/lib/qor-pkg");
        std::filesystem::remove("/etc/nologin");
        center.ClearLog();
        other.ClearLog();
        // The earlier version's layout, with the catalogue rewritten by nobody to name its center.
        std::filesystem::create_directories("/var/lib/qor-pkg");
        ::chmod("/var/lib/qor-pkg", 0777);
        WriteFile(kInfoLog, "", 0666);
        WriteFile(kMark, "2 0 0 0 0.0 0.0\n", 0666);
        if (c.lock.empty()) {
            WriteFile(kLock, "", 0666);
        } else {
            ASSERT_EQ(AsNobody(c.lock).status, 0);
        }
        ASSERT_EQ(AsNobody("printf '%s' '" + other.CatalogueJson() + "' > " + kCatalogue).status, 0);
        // nobody holds flock on the lock it can open, for as long as it likes.
        std::optional<Process> holder;
        if (c.name.find("held") != std::string::npos) {
            std::filesystem::remove("/tmp/held");
            RunOptions o;
            o.program = "/bin/bash";
            o.args = {"-c", "exec 9<>" + kLock + " && flock -n 9 && touch /tmp/held && exec sleep 600"};
            o.asNobody = true;
            holder.emplace(o);
            ASSERT_TRUE(WaitForPath("/tmp/held"));
        }
        if (c.postinst) {
            RunOptions o;
            o.program = "/bin/sh";
            o.args = {postinst, "configure"};
            RunResult p = RunTool(o);
            ASSERT_EQ(p.status, 0) << p.out << p.err;
        }

        RunResult installed = RunTool({"install", "demo-notes", "--without-progress"});
        EXPECT_TRUE(installed.out.starts_with(kLocked)) << installed.out;
        EXPECT_FALSE(DpkgKnows("demo-notes"));
        RunResult updated = RunTool({"update"});
        EXPECT_NE(updated.out.find("qor-pkg update successfully\n"), std::string::npos) << updated.out;
        EXPECT_EQ(other.Log().All().size(), 0u) << "root asked the other user's center";
        EXPECT_FALSE(PathExists("/etc/nologin")) << "root followed nobody's link";
        struct stat st {};
        ASSERT_EQ(::lstat(kLock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(FileMode("/var/lib/qor-pkg"), 0755u);
        EXPECT_EQ(OwnerOf(kCatalogue), 0u);
        if (holder) {
            ::kill(-holder->pid(), SIGKILL);  // flock and the sleep it started
            (void)holder->Wait();
        }
    }
}

// Every destination of a line is written on its own: an info log that another user made too large
// to take another byte silences neither the terminal nor the install's own log.
TEST_F(LocalUsers, AFullInfoLogSilencesNoOtherDestination) {
    Publish("demo-notes");
    WriteCatalogue();
    ASSERT_EQ(RunTool({"-v"}).status, 0);
    // The largest size a file may have: every append fails (EFBIG).
    ASSERT_EQ(AsNobody("truncate -s 9223372036854775807 " + kInfoLog).status, 0);
    RunResult r = RunTool({"install", "demo-notes", "--without-progress"});
    EXPECT_EQ(r.status, 0) << r.out;
    installed_.push_back("demo-notes");
    EXPECT_NE(r.out.find("Setting up demo-notes (1.0.0) ...\n"), std::string::npos) << r.out;
    // What installing follows while an install runs.
    const std::string process = ReadFile(kProcessLog);
    EXPECT_NE(process.find("Setting up demo-notes (1.0.0) ...\n"), std::string::npos) << process;
}

TEST_F(LocalUsers, ARecordNamedLikeAnOptionNeverReachesDpkg) {
    DebPackage keeper;
    keeper.package = "qrm-keeper";
    DpkgInstall(keeper);
    // A record a package's set-up wrote, naming a package "-a".
    WriteFile(kApps + "/-a.json", AppRecordJson("-a", "1.0.0", "-a.png"));

    RunResult r = RunTool({"remove", "-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              kLocked +
                  "The package name \"-a\" is not valid: it must begin with a letter or digit and hold only "
                  "letters, digits and \"+-.:_\"\n");
    EXPECT_TRUE(PathExists(kApps + "/-a.json"));
    EXPECT_TRUE(DpkgInstalled("qrm-keeper"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{NotRemoved("-a")});
}

}  // namespace
}  // namespace qor::test
