// Whether the tool runs as root, told by the login name. The cases take on other users' identities,
// which only root may do.
#include "internal/pkg/qorvix/qorvix.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace qor::qorvix {
namespace {

using test::InChild;

TEST(Platform, IsRootComparesTheLoginName) {
    struct Case {
        uid_t uid;
        std::string result;
        std::string out;
    };
    const Case cases[] = {
        {0, "true", ""},
        {65534, "false", ""},                              // nobody
        {54321, "false", "Unable to get current user\n"},  // no such account
    };
    for (const Case& c : cases) {
        auto r = InChild([&] {
            if (c.uid != 0 && ::setresuid(c.uid, c.uid, c.uid) != 0)
                return std::string("setresuid failed");
            return std::string(IsRoot() ? "true" : "false");
        });
        EXPECT_EQ(r.result, c.result) << c.uid;
        EXPECT_EQ(r.out, c.out) << c.uid;
    }
}

}  // namespace
}  // namespace qor::qorvix
