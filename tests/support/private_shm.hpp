// A /dev/shm of the process's own, for tests that run the shipped library or
// tools: those take the machine-wide device-list lock by its name (they have
// no test hook, by design), and on a shared machine a test must never hold
// up, or wait for, a real application's open. The process enters a mount
// namespace of its own (a user namespace too when it is not root) with a
// fresh tmpfs on /dev/shm; every child it starts inherits it.
#pragma once

#include <string>

namespace vantro::test {

// Puts the process in a mount namespace of its own (with a user namespace
// too when it is not root, the same ids inside), whose mounts reach nothing
// outside. False, with the reason in `why`, when the system allows none.
// Call while single-threaded.
bool EnterPrivateMounts(std::string* why);

// True once the process has its own /dev/shm; false, with the reason in
// `why`, when the system allows no namespace. Call while single-threaded.
bool EnterPrivateShm(std::string* why);

}  // namespace vantro::test
