// Retrying a system call that a signal cut short (EINTR).
#pragma once

#include <cerrno>

namespace qor::util {

// Makes call (a system call wrapped in a lambda, failing as -1 with errno) again for as long as it
// fails with EINTR, and gives its first other result. The tool takes its signals on a thread of its
// own, so an interrupted call tells the caller nothing: it is simply made again.
template <class Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

}  // namespace qor::util
