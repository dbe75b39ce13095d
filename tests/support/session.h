// The processes of a session. The tool a test starts leads a session of its own, so everything it
// started (and what those started) is in that session unless it left on purpose.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace qor::test {

// The live processes (zombies aside) of the session.
inline std::vector<pid_t> SessionMembers(pid_t session) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return members;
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
            state != 'Z')
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

inline bool SessionAlive(pid_t session) {
    return !SessionMembers(session).empty();
}

// Waits until the programs an ended tool started (gpg, tar, dpkg, scripts) have ended too, all but
// those named in `besides`.
inline bool WaitForSession(pid_t session, std::chrono::seconds timeout = std::chrono::seconds(60),
                           const std::vector<pid_t>& besides = {}) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pid_t> left = SessionMembers(session);
        std::erase_if(left,
                      [&](pid_t p) { return std::find(besides.begin(), besides.end(), p) != besides.end(); });
        if (left.empty())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qor::test
