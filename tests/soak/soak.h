// What the soaks share: a seed that can be given again to repeat a run's choices, the state of the
// operation lock as another process sees it, and waiting out what an interrupted tool left running.
#pragma once

#include <dirent.h>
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

// True while a process other than a zombie is in the session (the tool is a session leader, so
// everything it started is in its session unless it left on purpose).
inline bool SessionAlive(pid_t session) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool alive = false;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        // pid (comm) state ppid pgrp session ...: comm may hold blanks, so read after its ")".
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size())
            continue;
        char state = stat[close + 2];
        long ppid = 0, pgrp = 0, sid = 0;
        if (std::sscanf(stat.c_str() + close + 3, "%ld %ld %ld", &ppid, &pgrp, &sid) == 3 && sid == session &&
            state != 'Z') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// Waits until the programs an ended tool started (gpg, tar, dpkg, scripts) have ended too.
inline bool WaitForSession(pid_t session, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (SessionAlive(session)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qor::test
