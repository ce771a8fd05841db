#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "net/context.h"

namespace kx::platform {

// The C library's allocator keeps freed memory for reuse unless told otherwise; these calls
// make kx's memory go back to the system after a burst of visitors. Where the allocator has
// no such controls (anything but glibc) they do nothing.

/// Fixes the allocator's thresholds, once at start before any other thread exists: blocks of
/// 64 KiB or more (each relay pair's or flow's buffers) are mapped on their own and unmapped
/// when freed, and free memory at the top of the heap above 128 KiB is returned. Without this
/// glibc raises both thresholds after the first large block is freed, and a relay's buffers
/// then stay in the heap after their pair has ended.
void KeepAllocatorThresholdsFixed();

/// Returns free memory that the allocator holds (in every arena, not only at a heap's top) to
/// the system. It walks the whole heap: call it when a burst of work is over, not per item.
void ReturnFreeMemory();

/// Overwrites with zeros the 64 KiB of this thread's stack below the caller's frame, where
/// calls that have returned left their data: for the moment a secret has been wiped from every
/// place the program keeps it. Its bytes can still stand in that dead stack, copied there with
/// the vector registers that held them when the dynamic linker bound a function on first use
/// or a signal arrived (both save every register on the stack).
void ClearUnusedStack();

/// ReturnFreeMemory() once `delay` has passed, unless `context` is cancelled first (then it
/// ends at once and returns nothing): for memory that is freed a moment after the work that
/// used it has ended, such as a connection's state for a channel whose close is in flight.
asio::awaitable<void> ReturnFreeMemoryAfter(net::ContextPtr context,
                                            std::chrono::nanoseconds delay);

}  // namespace kx::platform
