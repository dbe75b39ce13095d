// What `cmake --install` puts on a machine beside the tool: the manual page renders, and the bash
// completion offers command words, options and package names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/run.h"

namespace qor::test {
namespace {

// Root of the install: every installed path checked here, and the completion file that is sourced,
// lie below it.
const std::string kPrefix = "/tmp/qor-install";

class InstalledFiles : public testing::Test {
  protected:
    // Installs once for the whole suite with `cmake --install`, passing the directory that holds
    // the built tool as the build tree.
    static void SetUpTestSuite() {
        const std::string build = std::filesystem::path(BuiltTool()).parent_path();
        auto r = RunTool({.args = {"--install", build, "--prefix", kPrefix}, .program = "/usr/bin/cmake"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // What completing the words (the last one being typed) offers, one per line, sorted.
    static std::string Complete(const std::string& words) {
        // Sets bash's completion variables by hand. For example, with "qor-pkg install " `read`
        // yields two words, the trailing-space test appends an empty one, so COMP_WORDS is
        // (qor-pkg install '') and COMP_CWORD is 2; without that step "install" itself would be
        // completed. The COMPREPLY length test stops printf from printing a lone blank line, so no
        // offers yields "".
        const std::string script =
            "source /usr/share/bash-completion/bash_completion; source " + kPrefix +
            "/share/bash-completion/completions/qor-pkg; COMP_LINE='" + words +
            "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
            "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); "
            "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qor_pkg; "
            "[[ ${#COMPREPLY[@]} -eq 0 ]] || printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
        auto r = RunTool({.args = {"-c", script}, .program = "/bin/bash"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(InstalledFiles, TheToolManualAndCompletionAreInstalled) {
    for (const char* f :
         {"/bin/qor-pkg", "/share/man/man1/qor-pkg.1.gz", "/share/bash-completion/completions/qor-pkg"})
        EXPECT_TRUE(PathExists(kPrefix + f)) << f;
    // The installed copy, not the built one, must report the version.
    auto r = RunTool({.args = {"-v"}, .program = kPrefix + "/bin/qor-pkg"});
    EXPECT_EQ(r.out, "qor-pkg v2.0.1\n");
}

TEST_F(InstalledFiles, TheManualPageRenders) {
    // `-l` renders the given file; a fixed width and `cat` as pager give plain output without a
    // terminal.
    auto r = RunTool({.args = {"--warnings", "-l", kPrefix + "/share/man/man1/qor-pkg.1.gz"},
                      .env = {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"},
                      .program = "/usr/bin/man"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With `--warnings`, any formatting complaint lands on stderr, so it must stay empty.
    EXPECT_EQ(r.err, "");
    for (const char* text :
         {"qor-pkg - install, remove and look up Qorvix applications", "SYNOPSIS", "COMMANDS",
          "/etc/apt/qor_sources.list", "--upgradable", "EXIT STATUS", "DIAGNOSTICS", "Error ping qor source!",
          "<package>_<version>_<architecture>.deb", "dpkg-query"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST_F(InstalledFiles, CompletionOffersWordsOptionsAndPackages) {
    std::filesystem::create_directories("/var/lib/qor-pkg");
    // demo-camera appears only as a dependency of demo-vision, yet both are offered for "dem".
    WriteFile("/var/lib/qor-pkg/appcenter.json",
              R"({"origin":"","apps":[{"package":"demo-vision","depends_apps":[{"package":"demo-camera"}]},)"
              R"({"package":"notes"}]})");
    std::filesystem::create_directories("/usr/share/qor-applications");
    // A record here makes notes the package that `remove` offers.
    WriteFile("/usr/share/qor-applications/notes.json", "{}");

    // Each case pairs the typed line with the sorted offers. For example, "ins" offers three
    // command words, and once `-v` with a version and `--without-progress` are both given, nothing
    // is left to offer.
    struct Case {
        std::string words, offered;
    } cases[] = {
        {"qor-pkg ins", "install\ninstalled\ninstalling\n"},
        {"qor-pkg up", "update\n"},
        {"qor-pkg install dem", "demo-camera\ndemo-vision\n"},
        {"qor-pkg install -", "-d\n"},
        {"qor-pkg install demo-vision --w", "--without-progress\n"},
        // After the package: its options, never another package.
        {"qor-pkg install demo-vision ", "--without-progress\n-v\n"},
        {"qor-pkg -i demo-vision -v 1.2.0 ", "--without-progress\n"},
        {"qor-pkg install demo-vision -v 1.2.0 --without-progress ", ""},
        {"qor-pkg install -d /tmp/none.deb ", "--without-progress\n"},
        {"qor-pkg install demo-vision --without-progress ", ""},
        {"qor-pkg show demo-vision ", "-f\n"},
        {"qor-pkg show demo-vision -f Ver", "Version\n"},
        {"qor-pkg remove ", "notes\n"},
        {"qor-pkg list --", "--upgradable\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Complete(c.words), c.offered) << c.words;
}

}  // namespace
}  // namespace qor::test
