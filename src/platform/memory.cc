#include "platform/memory.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kx::platform {

#ifdef __GLIBC__

namespace {
constexpr int kMmapThreshold = 64 << 10;   // bytes
constexpr int kTrimThreshold = 128 << 10;  // bytes
}  // namespace

void KeepAllocatorThresholdsFixed() {
  // Setting either one turns off glibc's dynamic adjustment of both. A failure leaves the
  // defaults, which only cost memory.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReturnFreeMemory() { (void)malloc_trim(0); }

#else

void KeepAllocatorThresholdsFixed() {}
void ReturnFreeMemory() {}

#endif

asio::awaitable<void> ReturnFreeMemoryAfter(net::ContextPtr context,
                                            std::chrono::nanoseconds delay) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || context->Wait());
  if (!context->Cancelled()) ReturnFreeMemory();
}

}  // namespace kx::platform
