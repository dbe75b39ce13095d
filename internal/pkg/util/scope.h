// Undoing on every way out of a scope.
#pragma once

#include <utility>

namespace qor::util {

// Runs action when the scope that declares it is left, however it is left, unless Dismiss was
// called first. For the one-off clean-ups (a work area, a temporary file, a waiting thread).
template <class Action>
class ScopeExit {
  public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_)
            action_();
    }

    // The action is no longer needed: it will not run.
    void Dismiss() { armed_ = false; }

  private:
    Action action_;
    bool armed_ = true;
};

}  // namespace qor::util
