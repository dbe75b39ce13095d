// Checks on what the tool printed where more than one thread may print.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace qor::test {

// True when every part occurs in the text, each after the one before.
inline testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& part : parts) {
        size_t found = text.find(part, at);
        if (found == std::string::npos)
            return testing::AssertionFailure()
                   << "missing (in this order) " << testing::PrintToString(part) << " in:\n"
                   << text;
        at = found + part.size();
    }
    return testing::AssertionSuccess();
}

// The watcher's name of a signal.
inline std::string SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGHUP:
            return "hangup";
        default:
            return "quit";
    }
}

}  // namespace qor::test
