// Retrying calls a signal cuts short, and undoing on every way out of a scope.
#include "internal/pkg/util/eintr.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/pkg/util/scope.h"

namespace qor::util {
namespace {

TEST(RetryOnEintr, RetriesOnlyWhileTheCallIsInterrupted) {
    struct Case {
        const char* what;
        int interruptions;  // how many times the call fails with EINTR first
        long result;        // then its result
        int err;            // and errno with it when it fails
        int wantCalls;
    };
    const Case cases[] = {
        {"at once", 0, 7, 0, 1},
        {"after interruptions", 3, 0, 0, 4},
        {"another failure is given back", 2, -1, EBADF, 3},
        {"a failure at once", 0, -1, EAGAIN, 1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        long got = RetryOnEintr([&]() -> long {
            if (calls++ < c.interruptions) {
                errno = EINTR;
                return -1;
            }
            errno = c.err;
            return c.result;
        });
        EXPECT_EQ(got, c.result) << c.what;
        EXPECT_EQ(calls, c.wantCalls) << c.what;
        if (got < 0) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
    }
}

std::atomic<int> handled{0};

void CountSignal(int) {
    handled.fetch_add(1);
}

TEST(RetryOnEintr, AReadCutShortByARealSignalGoesOn) {
    // A handler without SA_RESTART: a blocked read comes back with EINTR on every signal.
    struct sigaction action {
    }, before{};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    ScopeExit restore([&before] { ::sigaction(SIGUSR1, &before, nullptr); });
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ScopeExit closePipe([&p] {
        ::close(p[0]);
        ::close(p[1]);
    });
    handled = 0;
    const pthread_t reader = ::pthread_self();
    std::thread signaller([&] {
        // Signals while the reader waits, then the data it waits for.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR1);
        }
        while (handled.load() < 5)
            std::this_thread::yield();
        (void)::write(p[1], "data", 4);
    });
    char buf[8] = {};
    ssize_t n = RetryOnEintr([&] { return ::read(p[0], buf, sizeof buf); });
    signaller.join();
    EXPECT_EQ(handled.load(), 5);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "data");
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessDismissed) {
    int runs = 0;
    {
        ScopeExit count([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    auto early = [&runs](bool leaveEarly) {
        ScopeExit count([&runs] { ++runs; });
        if (leaveEarly)
            return;
        count.Dismiss();
    };
    early(true);
    EXPECT_EQ(runs, 2);
    early(false);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace qor::util
