/*
 * Checks that Open binds named symbols from a shared library into function pointers the caller
 * holds, all or nothing, and that a failed load reports the library name with the loader's
 * message. It also checks that Table runs its loader once, however many threads call Get, and
 * keeps the first result whether it succeeded or failed. The library is one the test binary links
 * directly, so a bound pointer can be checked against a direct call.
 */
#include "internal/pkg/dl/dl.h"

#include <utf8proc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qor::dl {
namespace {

// A real library the test binary also links, so the bound function can be checked against it.
constexpr const char* kLibrary = "libutf8proc.so.2";

TEST(Dl, BindsEveryEntryPoint) {
    decltype(&::utf8proc_version) version = nullptr;
    decltype(&::utf8proc_tolower) lower = nullptr;
    // QOR_DL_SYM pairs a slot with the symbol of the same name; Open writes the slots only once
    // every listed symbol has resolved.
    ASSERT_TRUE(Open(kLibrary, {QOR_DL_SYM(version, utf8proc_version), QOR_DL_SYM(lower, utf8proc_tolower)}));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(lower, nullptr);
    // Calling through the bound pointer and calling the linked function directly must agree, which
    // shows the slot holds the real entry point.
    EXPECT_EQ(std::string(version()), utf8proc_version());
    EXPECT_EQ(lower('Q'), 'q');
}

TEST(Dl, FailureNamesTheLibraryAndSetsNoSlot) {
    using Version = const char*();
    struct Case {
        const char* soname;
        const char* missing;  // a symbol listed after one that exists
        const char* text;
    };
    const Case cases[] = {
        {"libqor-absent.so.1", "utf8proc_version",
         "load libqor-absent.so.1: cannot open shared object file: No such file or directory"},
        {kLibrary, "qor_absent_entry", "load libutf8proc.so.2: undefined symbol: qor_absent_entry"},
    };
    for (const Case& c : cases) {
        Version* first = nullptr;
        Version* second = nullptr;
        // Sym takes the symbol name as a string and the slot by reference. The first case fails
        // when opening the library, and the second fails at the second lookup after the first
        // lookup succeeded.
        auto st = Open(c.soname, {Sym("utf8proc_version", first), Sym(c.missing, second)});
        ASSERT_FALSE(st) << c.soname;
        EXPECT_EQ(st.error().text, c.text);
        // All or nothing: the symbol that was found is not handed out either.
        EXPECT_EQ(first, nullptr) << c.soname;
        EXPECT_EQ(second, nullptr) << c.soname;
    }
}

struct Api {
    decltype(&::utf8proc_version) version;
};

std::atomic<int> loads{0};

TEST(Dl, TableLoadsOnceForEveryThread) {
    // The table is static so it outlives the threads. Its loader runs inside Get, and loads counts
    // how many times it ran.
    static Table<Api> table([](Api& api) {
        loads++;
        return Open(kLibrary, {QOR_DL_SYM(api.version, utf8proc_version)});
    });
    std::vector<const Api*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            auto got = table.Get();
            // Get yields a pointer to the shared Api on success; a failure leaves nullptr, which
            // the check on seen[0] catches.
            seen[i] = got ? *got : nullptr;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loads.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (const Api* api : seen)
        EXPECT_EQ(api, seen[0]);
    EXPECT_EQ(std::string(seen[0]->version()), utf8proc_version());
}

TEST(Dl, TableKeepsTheFirstFailure) {
    static int tries = 0;
    static Table<Api> table([](Api& api) {
        ++tries;
        // After the first failure, each Get returns the stored error without calling the loader
        // again, so tries stays at 1 over three calls.
        return Open("libqor-absent.so.1", {QOR_DL_SYM(api.version, utf8proc_version)});
    });
    for (int i = 0; i < 3; ++i) {
        auto got = table.Get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text,
                  "load libqor-absent.so.1: cannot open shared object file: No such file or directory");
    }
    EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace qor::dl
