// What a run of the tool leaves when it is cut off before its own clean-up: the next command that
// takes the operation lock clears it before it needs the room, and clears nothing that is not the
// tool's own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/remove_fixture.h"
#include "tests/support/run.h"

namespace qor::test {
namespace {

const std::string kState = "/var/lib/qor-pkg";
const std::string kArchive = "/temp/qor-pkg/cache.zip";
const std::string kUpdated = "qor-pkg update successfully\n";
const std::string kDownloadFailed = "qor-pkg update failed: download file cache.zip failed！\n";

// A file system of its own, of a given size, mounted over path while the value lives.
class SmallFileSystem {
  public:
    SmallFileSystem(std::string path, size_t bytes) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// The tool run with args and killed (SIGKILL) as it makes its n-th fsync, the call that makes a
// replacement file whole before it takes the old one's place.
RunResult KilledAtSync(const std::vector<std::string>& args, int n) {
    RunOptions o;
    o.program = "/usr/bin/strace";
    o.args = {"-f", "-qq",         "-o", "/dev/null",
              "-e", "trace=fsync", "-e", "inject=fsync:signal=KILL:when=" + std::to_string(n),
              "--", ToolPath()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // A sanitized tool's leak check traces its own threads, which a traced process cannot.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "detect_leaks=0");
    return RunTool(o);
}

// The state directory's entries whose names begin with prefix.
std::vector<std::string> StateEntries(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : ListDir(kState))
        if (name.starts_with(prefix))
            found.push_back(name);
    return found;
}

class LeftoversTest : public RemoveE2E {};

// Installs and an update killed while they replace the catalogue or its mark leave full-size
// temporary copies on a small state file system; the next update and install still have the room.
TEST_F(LeftoversTest, RunsKilledInTheirRewritesLeaveRoomForTheNext) {
    const model::AppInfoStruct spare = Publish("spare");
    CatalogueSpec filler;
    filler.apps = 2500;
    filler.firstId = 1000;
    model::CacheFileStruct catalogue = MakeCatalogue(filler);
    // Listed as the center said it before: the install has an entry to rewrite.
    catalogue.Apps->push_back(spare);
    catalogue.Apps->back().Downloads += 1;
    center.SetCatalogue(catalogue);
    const size_t size = center.CatalogueJson().size();
    // Room for the catalogue and two copies of it, and little more.
    SmallFileSystem state(kState, 3 * size + 256 * 1024);
    ASSERT_TRUE(state.Mounted());
    RunResult first = RunTool({"update"});
    ASSERT_TRUE(first.out.ends_with(kUpdated)) << first.out;

    struct Kill {
        std::string name;
        std::vector<std::string> args;
        int sync;              // the fsync it is killed at
        std::string leftover;  // what it leaves: a name beginning with this
    };
    const std::vector<std::string> install = {"install", "spare", "--without-progress"};
    const Kill kills[] = {
        {"an install, as its catalogue is made whole", install, 1, ".appcenter.json."},
        {"an install, as its catalogue's mark is made whole", install, 3, ".appcenter.mark."},
        {"an update, as its catalogue is unpacked", {"update"}, 1, ".update-"},
    };
    for (const Kill& k : kills) {
        SCOPED_TRACE(k.name);
        RunResult killed = KilledAtSync(k.args, k.sync);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        EXPECT_EQ(StateEntries(k.leftover).size(), 1u) << testing::PrintToString(ListDir(kState));
    }

    RunResult updated = RunTool({"update"});
    EXPECT_TRUE(updated.out.ends_with(kUpdated)) << updated.out;
    RunResult installed = RunTool(install);
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_TRUE(DpkgInstalled("spare")) << installed.out;
    installed_.push_back("spare");
    EXPECT_EQ(ListDir(kState),
              (std::vector<std::string>{"appcenter.json", "appcenter.mark", "last_operate.log", "lock",
                                        "qor_pkg_info.log", "qor_pkg_process.log"}));
}

// An archive that finds no room in /temp is not left there half written.
TEST_F(LeftoversTest, AnArchiveThatFindsNoRoomLeavesNothing) {
    WriteCatalogue();
    const std::string before = ReadFile(kCatalogue);
    center.SetArchiveBytes(Incompressible(1024 * 1024));
    SmallFileSystem temp("/temp", 256 * 1024);
    ASSERT_TRUE(temp.Mounted());

    RunResult r = RunTool({"update"});
    EXPECT_TRUE(r.out.ends_with(kDownloadFailed)) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    EXPECT_FALSE(PathExists(kArchive));
    EXPECT_EQ(ReadFile(kCatalogue), before);
}

// An install killed in its download leaves the package's file in its work directory; on a small
// /temp the next update's archive still finds the room.
TEST_F(LeftoversTest, AnInstallKilledInItsDownloadLeavesRoomForTheArchive) {
    DebPackage deb;
    deb.package = "bulky";
    deb.files = {{"/usr/share/bulky/blob", Incompressible(1024 * 1024)}};
    auto built = BuildDeb(deb);
    ASSERT_TRUE(built) << built.error().text;
    center.Publish({MakeApp(7, "bulky", "1.0.0"), "", *built});
    WriteCatalogue();
    // The archive takes more than half of /temp; so does the package.
    center.AddArchiveEntry("extra", Incompressible(700 * 1024, 2));
    SmallFileSystem temp("/temp", 1536 * 1024);
    ASSERT_TRUE(temp.Mounted());

    const int64_t got = static_cast<int64_t>(built->size()) - 4096;
    center.SetFault("GET", std::string(kPackagesPath) + "bulky_1.0.0.deb", Fault::Stall(got));
    RunOptions o;
    o.args = {"install", "bulky", "--without-progress"};
    Process install(o);
    ASSERT_TRUE(center.WaitForStalled()) << install.Output();
    auto written = [&] {
        for (const auto& work : WorkEntries())
            for (const auto& name : ListDir("/temp/qor-pkg/" + work))
                if (std::filesystem::file_size("/temp/qor-pkg/" + work + "/" + name) >=
                    static_cast<size_t>(got))
                    return true;
        return false;
    };
    for (int i = 0; i < 1000 && !written(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(written()) << install.Output();
    install.Signal(SIGKILL);
    EXPECT_EQ(install.Wait().status, 128 + SIGKILL);
    center.ClearFaults();
    center.Release();
    ASSERT_EQ(WorkEntries().size(), 1u);

    RunResult r = RunTool({"update"});
    EXPECT_TRUE(r.out.ends_with(kUpdated)) << r.out;
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

// What the lock's next holder clears: the tool's own temporary names, root's own, as the tool makes
// them (a file, or a directory), never through a link; nothing else.
TEST_F(LeftoversTest, TheLocksNextHolderClearsOnlyTheToolsOwn) {
    std::filesystem::create_directories("/temp/qor-pkg");
    ::chmod("/temp/qor-pkg", 01777);
    std::filesystem::create_directories("/tmp/elsewhere");
    WriteFile("/tmp/elsewhere/kept", "x");
    auto nobodys = [](const std::string& path) { ::lchown(path.c_str(), 65534, 65534); };
    auto dir = [](const std::string& path) {
        std::filesystem::create_directories(path);
        WriteFile(path + "/appcenter.json", "{}");
    };
    auto link = [](const std::string& path) {
        std::filesystem::create_directory_symlink("/tmp/elsewhere", path);
    };

    struct Entry {
        std::string path;
        std::function<void(const std::string&)> make;
        bool cleared;
    };
    auto file = [](const std::string& path) { WriteFile(path, std::string(4096, 'x'), 0644); };
    const std::string work = "/temp/qor-pkg/sys-0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string busy = "/temp/qor-pkg/sys-7d0c9e1f-2a3b-4c5d-9e8f-1a2b3c4d5e6f";
    const Entry entries[] = {
        {kState + "/.appcenter.json.AbC123", file, true},
        {work, dir, true},
        {kState + "/.appcenter.mark.x1Y2z3", file, true},
        {kState + "/.update-Qw3rTy", dir, true},
        {kArchive, file, true},
        // Not names the tool makes.
        {kState + "/.appcenter.json.bak", file, false},
        {kState + "/.appcenter.json.AbC12", file, false},
        {kState + "/appcenter.json.AbC123", file, false},
        {kState + "/.appcenter.json.AbC12-", file, false},
        {kState + "/.update-Qw3rTy/appcenter.json.x", file, false},
        {"/temp/qor-pkg/cache.zip.part", file, false},
        {"/temp/qor-pkg/sys-0123", dir, false},
        {"/temp/qor-pkg/sys-shell.log", file, false},
        {"/temp/qor-pkg/sys-0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B", dir, false},
        // A work directory a program still works in: one the cut-off run started, say.
        {busy, dir, false},
        // Not what the tool makes under its names: a link, a directory for a file, a file for a
        // directory, another user's.
        {kState + "/.update-L1nked", link, false},
        {kState + "/.appcenter.json.L1nked", link, false},
        {kState + "/.appcenter.json.D1rect", dir, false},
        {kState + "/.update-F1le00", file, false},
        {"/temp/qor-pkg/sys-2e4d6c8a-0b1d-4f3e-8a5b-7c9d1e2f3a4b", file, false},
        {"/temp/qor-pkg/sys-5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d",
         [&](const std::string& path) {
             dir(path);
             nobodys(path);
         },
         false},
        {kState + "/.appcenter.json.NoBody",
         [&](const std::string& path) {
             file(path);
             nobodys(path);
         },
         false},
    };
    ASSERT_EQ(RunTool({"version"}).status, 0);  // the state directory
    for (const Entry& e : entries)
        if (!PathExists(e.path))
            e.make(e.path);
    RunOptions holding;
    holding.program = "/bin/sh";
    holding.args = {"-c", "exec 3<" + busy + "/appcenter.json && echo held && exec sleep 600"};
    Process program(holding);
    ASSERT_TRUE(program.WaitForOutput("held\n"));

    // Commands that take no lock leave them all.
    for (const auto& args : {std::vector<std::string>{"list"}, {"installing", "demo"}, {"status"}})
        RunTool(args);
    for (const Entry& e : entries)
        EXPECT_TRUE(PathExists(e.path)) << e.path;

    RunResult r = RunTool({"remove", "help"});
    EXPECT_TRUE(r.out.starts_with(kLocked + "usage: \n")) << r.out;
    for (const Entry& e : entries) {
        if (e.path.starts_with(kState + "/.update-Qw3rTy/"))
            continue;  // went with its directory
        EXPECT_EQ(PathExists(e.path) || std::filesystem::is_symlink(e.path), !e.cleared) << e.path;
    }
    EXPECT_EQ(ListDir("/tmp/elsewhere"), std::vector<std::string>{"kept"});
    program.Signal(SIGKILL);
    program.Wait();
    // Said in the info log, not to the user.
    const std::string info = ReadFile(kState + "/qor_pkg_info.log");
    EXPECT_NE(info.find(kState + "/.appcenter.json.AbC123 was left by an earlier run"), std::string::npos)
        << info;

    // Another user's file at the archive's name is theirs.
    file(kArchive);
    nobodys(kArchive);
    RunTool({"remove", "help"});
    EXPECT_TRUE(PathExists(kArchive));
}

}  // namespace
}  // namespace qor::test
