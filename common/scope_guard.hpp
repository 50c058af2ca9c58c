// Runs a clean-up when the scope ends, unless dismissed: the undo paths of
// the open calls in one line each, in place of flags and repeated blocks.
#pragma once

#include <utility>

namespace vantro {

template <class Fn>
class ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) noexcept : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The work succeeded: nothing to undo.
  void Dismiss() noexcept { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace vantro
