// Every path a command run as root met, as strace saw it, held against the rule that root trusts
// only what no other user can change: a file root creates is not writable by others from the
// moment it exists, and every path root creates, opens, renames, links, changes or removes is
// reached only through directories and links that no other user owns or could change.
//
// The trace gives names and the modes the programs asked for; the state of each path at the moment
// of each call is replayed from the calls before it (what was made, with which mode, moved, changed
// or removed), and what the run never touched is taken as it is found afterwards.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace qor::test {

// The system calls traced: the ones that make, open, move, link, change or remove a path, and the
// ones that say where a relative name starts and which creation mask holds.
extern const char* const kTracedCalls;

struct TracedRun {
    RunResult result;
    std::string log;                  // strace's own
    std::vector<std::string> faults;  // each: the call as strace showed it, then why it is one
};

// Runs options (the tool with its arguments, as root) under strace -f and checks what it met.
// shared: files root writes that are every user's by design (appended to, never trusted).
TracedRun RunTraced(RunOptions options, const std::set<std::string>& shared);

// The faults of a strace log (strace -f -y of kTracedCalls); mask: the first process's creation mask.
std::vector<std::string> RootPathFaults(const std::string& log, unsigned mask,
                                        const std::set<std::string>& shared);

}  // namespace qor::test
