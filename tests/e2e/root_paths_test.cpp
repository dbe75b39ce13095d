// Everything root's commands make, write, move or unpack from is root's alone at every moment of
// the command: each command that writes runs under strace, and every call it made is held against
// the state of the paths at that moment (see tests/support/path_trace.h). A race that lasts a few
// milliseconds (a file made open to all, then tightened or read back by name) fails here as surely
// as a state that lasts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/e2e/install_fixture.h"
#include "tests/support/path_trace.h"
#include "tests/support/scratch.h"

namespace qor::test {
namespace {

const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
const std::string kPackages = "/root/qor-root-paths";  // the operator's own files, root's alone

class RootPaths;

struct WritingCommand {
    std::string name;
    std::function<void(RootPaths&)> arrange;
    std::function<std::vector<std::string>(RootPaths&)> args;
};

void PrintTo(const WritingCommand& c, std::ostream* os) {
    *os << c.name;
}

class RootPaths : public InstallE2E, public testing::WithParamInterface<WritingCommand> {
  public:
    // For the commands' arrangements.
    using InstallE2E::DpkgInstalled;
    using InstallE2E::Publish;
    using InstallE2E::WriteCatalogue;

    void SetUp() override {
        InstallE2E::SetUp();
        std::filesystem::remove_all(kPackages);
        std::filesystem::create_directories(kPackages);
        std::filesystem::permissions(kPackages, std::filesystem::perms::owner_all);
    }

    static std::string Deb(const std::string& package) {
        DebPackage deb;
        deb.package = package;
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        return bytes.value_or("");
    }

    static std::string Place(const std::string& fileName, const std::string& bytes) {
        const std::string path = kPackages + "/" + fileName;
        WriteFile(path, bytes, 0600);
        return path;
    }
};

const std::vector<WritingCommand> kWritingCommands = {
    {"Update", [](RootPaths& t) { t.Publish("qrp-listed"); },
     [](RootPaths&) { return std::vector<std::string>{"update"}; }},
    {"OnlineInstallWithADependency",
     [](RootPaths& t) {
         auto lib = t.Publish("qrp-lib");
         t.Publish("qrp-app", "1.0.0", {lib});
         t.WriteCatalogue();
     },
     [](RootPaths&) {
         return std::vector<std::string>{"install", "qrp-app", "--without-progress"};
     }},
    {"LocalDeb", [](RootPaths&) {},
     [](RootPaths& t) {
         return std::vector<std::string>{"install", "-d",
                                         t.Place("qrp-plain_1.0.0_all.deb", RootPaths::Deb("qrp-plain"))};
     }},
    {"LocalQorGpg", [](RootPaths&) {},
     [](RootPaths& t) {
         auto sealed = BuildQorGpg({{"qrp-sealed_1.0.0_all.deb", RootPaths::Deb("qrp-sealed")},
                                    {"pre.sh", "echo pre ran\n"},
                                    {"qrp-sealed.json", RequirementsJson(kPlatformVersion)}});
         EXPECT_TRUE(sealed) << sealed.error().text;
         return std::vector<std::string>{"install", "-d",
                                         t.Place("qrp-sealed_1.0.0_all.qor.gpg", sealed.value_or(""))};
     }},
    {"Remove",
     [](RootPaths& t) {
         RunResult installed =
             RunTool({"install", "-d", t.Place("qrp-gone_1.0.0_all.deb", RootPaths::Deb("qrp-gone"))});
         ASSERT_EQ(installed.status, 0) << installed.out;
         ASSERT_TRUE(RootPaths::DpkgInstalled("qrp-gone"));
     },
     [](RootPaths&) {
         return std::vector<std::string>{"remove", "qrp-gone"};
     }},
};

TEST_P(RootPaths, EveryPathTheCommandMeetsIsRootsAlone) {
    const WritingCommand& c = GetParam();
    c.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());
    service.ClearLog();
    RunOptions o;
    o.args = c.args(*this);
    o.input = "Y\n";  // to the question before dependencies
    // The info log is the one file every user's commands append to: root never reads it back.
    TracedRun run = RunTraced(o, {kInfoLog});
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    ASSERT_NE(run.log.find("openat("), std::string::npos) << "no trace: " << run.result.err;
    std::string faults;
    for (const auto& f : run.faults)
        faults += f + "\n";
    EXPECT_EQ(faults, "") << "the command's own output:\n" << run.result.out;
    // The command did its work: the trace is of a real run, not of a refusal.
    EXPECT_EQ(Callbacks().size(), c.name == "Update" ? 0u : 1u) << run.result.out;
    for (const auto& callback : Callbacks())
        EXPECT_TRUE(callback.Success) << run.result.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, RootPaths, testing::ValuesIn(kWritingCommands),
                         [](const testing::TestParamInfo<WritingCommand>& i) { return i.param.name; });

// The checker itself, on calls written as strace shows them, over paths laid out here: what it
// must find and what it must let pass.
class PathTraceCheck : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(base_);
        for (const auto& [dir, mode] :
             std::vector<std::pair<std::string, unsigned>>{{base_, 0755},
                                                           {base_ + "/shared", 01777},
                                                           {base_ + "/mine", 0700},
                                                           {base_ + "/open", 0777}}) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), mode);
        }
        WriteFile(base_ + "/shared/theirs", "x", 0644);
        ::chown((base_ + "/shared/theirs").c_str(), 65534, 65534);
        std::filesystem::create_symlink(base_ + "/mine", base_ + "/shared/link");
        ::lchown((base_ + "/shared/link").c_str(), 65534, 65534);
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    std::vector<std::string> Faults(const std::string& calls) const {
        std::string log;
        size_t start = 0;
        while (start < calls.size()) {
            size_t end = calls.find('\n', start);
            std::string line = calls.substr(start, end - start);
            size_t at;
            while ((at = line.find("{B}")) != std::string::npos)
                line.replace(at, 3, base_);
            log += line + "\n";
            start = end == std::string::npos ? calls.size() : end + 1;
        }
        return RootPathFaults(log, 0, {});
    }

    const std::string base_ = ScratchDir() + "/trace-check";
};

TEST_F(PathTraceCheck, FindsWhatOthersCouldChange) {
    struct Case {
        std::string calls;
        std::string fault;  // a part of the one fault expected; empty: none
    };
    const Case cases[] = {
        // A file made open to all in a place others reach, then read back by name.
        {"7 openat(AT_FDCWD</>, \"{B}/shared/cache.zip\", O_RDWR|O_CREAT|O_CLOEXEC, 0666) = "
         "3<{B}/shared/cache.zip>\n"
         "7 openat(AT_FDCWD</>, \"{B}/shared/cache.zip\", O_RDONLY|O_CLOEXEC) = 4<{B}/shared/cache.zip>",
         "made with mode 0666"},
        // The same in root's own directory, where no other user reaches it.
        {"7 openat(AT_FDCWD</>, \"{B}/mine/f\", O_WRONLY|O_CREAT|O_EXCL, 0666) = 3<{B}/mine/f>", ""},
        // The creation mask of the process counts; a child inherits it, and relative names start
        // where the process is.
        {"7 umask(000) = 022\n7 clone(child_stack=NULL, flags=SIGCHLD) = 8\n8 umask(022) = 000\n"
         "8 chdir(\"{B}/shared\") = 0\n8 open(\"f\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3<{B}/shared/f>",
         ""},
        {"7 umask(000 <unfinished ...>\n8 open(\"/x\", O_RDONLY) = -1 ENOENT (No such file or directory)\n"
         "7 <... umask resumed>) = 022\n7 mkdir(\"{B}/shared/d\", 0775) = 0",
         "{B}/shared/d is made with mode 0775"},
        // The sticky shared area itself, and a private directory in it.
        {"7 mkdirat(AT_FDCWD</>, \"{B}/shared/sys-1\", 0700) = 0\n"
         "7 openat(AT_FDCWD</>, \"{B}/shared/sys-1/x.deb\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0666) = 3",
         ""},
        // Another user's file, and another user's link on the way.
        {"7 openat(AT_FDCWD</>, \"{B}/shared/theirs\", O_WRONLY|O_APPEND) = 3",
         "{B}/shared/theirs is owned by uid 65534"},
        {"7 openat(AT_FDCWD</>, \"{B}/shared/link/f\", O_WRONLY|O_CREAT, 0600) = 3",
         "{B}/shared/link is owned by uid 65534"},
        // A directory everyone may write, without the sticky bit.
        {"7 renameat2(AT_FDCWD</>, \"{B}/mine/a\", AT_FDCWD</>, \"{B}/open/b\", 0) = 0",
         "{B}/open (a directory, mode 0777) is writable by others"},
        // Made private, then opened to others by a later change; in root's own directory, where
        // nobody else reaches, the same is no fault.
        {"7 mkdir(\"{B}/pub\", 0700) = 0\n7 chmod(\"{B}/pub\", 0777) = 0\n"
         "7 openat(AT_FDCWD</>, \"{B}/pub/f\", O_RDONLY) = 3",
         "{B}/pub is made writable by others (mode 0777)"},
        {"7 mkdir(\"{B}/mine/pub\", 0700) = 0\n7 chmod(\"{B}/mine/pub\", 0777) = 0\n"
         "7 openat(AT_FDCWD</>, \"{B}/mine/pub/f\", O_RDONLY) = 3",
         ""},
    };
    for (const Case& c : cases) {
        auto faults = Faults(c.calls);
        std::string fault = c.fault;
        if (size_t at = fault.find("{B}"); at != std::string::npos)
            fault.replace(at, 3, base_);
        if (fault.empty()) {
            EXPECT_EQ(faults, std::vector<std::string>{}) << c.calls;
            continue;
        }
        ASSERT_FALSE(faults.empty()) << c.calls;
        EXPECT_NE(faults.front().find(fault), std::string::npos) << faults.front();
    }
}

}  // namespace
}  // namespace qor::test
