// Surviving fork. A child gets a copy of every lock as it stood at the
// fork, held ones included, and a copy of every open port, which the parent
// goes on using. So the library's own locks are taken before a fork and
// given up in both processes after it, and every record of an open device
// carries the generation it was opened in: in a child, a handle opened
// before the fork is refused, and closing it only drops the child's copies
// (a descriptor), without a byte, an ioctl or a USB request on the port.
// Error records are not tied to a port and stay usable.
#pragma once

#include <cstdint>

namespace vantro::fork {

// Registers the fork handlers, once (pthread_once): every open calls it
// before it makes a record, so loading the library runs nothing.
void Watch() noexcept;

// 0 in the process that loaded the library; one more in each child forked
// since Watch(). A record made under another generation is the parent's.
std::uint32_t Generation() noexcept;

// A lock that a fork must not copy held. The handlers take every lock added
// here, in the order added, before the handle tables' locks, and give them
// up in both processes after the fork. At most four.
void AddLock(void (*lock)() noexcept, void (*unlock)() noexcept) noexcept;

// Runs in every child right after the fork, with the locks given up: for
// what a child must drop at once even if it never calls the library again
// (a descriptor that would keep its parent's port locked). Only steps safe
// in a child of a threaded process (close, atomics). At most four.
void AddChildHook(void (*hook)() noexcept) noexcept;

}  // namespace vantro::fork
