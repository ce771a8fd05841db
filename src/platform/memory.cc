#include "platform/memory.h"

#include <array>
#include <cstdint>

#include "crypto/util.h"
#include "net/bounded.h"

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

// Not inlined: the area must lie below the caller's frame.
[[gnu::noinline]] void ClearUnusedStack() {
  std::array<std::uint8_t, 64 << 10> area;  // bytes
  crypto::Wipe(area);
}

asio::awaitable<void> ReturnFreeMemoryAfter(net::ContextPtr context,
                                            std::chrono::nanoseconds delay) {
  co_await net::Pause(context, delay);
  if (!context->Cancelled()) ReturnFreeMemory();
}

}  // namespace kx::platform
