// Thread cancellation held off for the length of one exported call.
//
// The calls wait in poll, in lock sleeps and in close, which are
// cancellation points: a thread cancelled there would unwind through frames
// that cannot be unwound (noexcept), or leave a connection's lock held. With
// cancellation disabled the request stays pending and takes effect at the
// caller's next cancellation point after the call has returned. Nested calls
// (a hub call's transaction) restore the state they found.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vantro {

class DeferCancel {
 public:
#if defined(_WIN32)
  DeferCancel() noexcept {}  // Windows threads are never cancelled at a wait (not "= default": no unused-variable warning)
#else
  DeferCancel() noexcept { (void)::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~DeferCancel() {
    int ignored = 0;
    (void)::pthread_setcancelstate(old_, &ignored);
  }
#endif
  DeferCancel(const DeferCancel&) = delete;
  DeferCancel& operator=(const DeferCancel&) = delete;

 private:
#if !defined(_WIN32)
  int old_ = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace vantro
