// What the soaks share: a seed that can be given again to repeat a run's choices, the state of the
// operation lock as another process sees it, and waiting out what an interrupted tool left running.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "tests/support/run.h"
#include "tests/support/session.h"

namespace qor::test {

inline const std::string kLockFile = "/var/lib/qor-pkg/lock";
inline const std::string kLockedElsewhere = "qor-pkg lock is locked by another process!\n";

// The seed of a soak: QOR_SOAK_SEED when set, a fresh one otherwise. Printed either way, so a
// failing run can be repeated with the same choices.
inline uint64_t SoakSeed(const char* soak) {
    uint64_t seed = 0;
    if (const char* given = std::getenv("QOR_SOAK_SEED"); given && *given) {
        seed = std::strtoull(given, nullptr, 0);
    } else {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) | device();
    }
    std::printf("[ soak     ] %s: QOR_SOAK_SEED=%llu\n", soak, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}

// True when another process could take the operation lock right now.
inline bool LockIsFree() {
    int fd = ::open(kLockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;  // no lock file: nothing holds it
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace qor::test
