#include "ssh/channel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace kx::ssh {
namespace {

Bytes sequence(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i * 7);
  return out;
}

// A buffer that grew for a burst gives its memory back on Fit, down to what it holds or the
// room asked for, whichever is more, with its bytes intact and in order across the ring's end;
// an empty one frees everything and grows again on the next Append.
TEST(ChannelBufferTest, FitGivesMemoryBackAndKeepsTheBytes) {
  ChannelBuffer buffer;
  const Bytes burst = sequence(1 << 20, 1);
  buffer.Append(burst);
  EXPECT_GE(buffer.capacity(), burst.size());
  // Take most of it, then add a little, so that what is held wraps around the ring's end.
  Bytes taken(burst.size() - 1000);
  ASSERT_EQ(buffer.Take(taken), taken.size());
  const Bytes more = sequence(buffer.capacity() - 500, 9);
  buffer.Append(more);
  Bytes skipped(more.size() - 3000);
  ASSERT_EQ(buffer.Take(skipped), skipped.size());  // the 1000 left of the burst go first
  const std::size_t held = buffer.size();
  ASSERT_EQ(held, 4000u);

  buffer.Fit(64 << 10);
  EXPECT_EQ(buffer.capacity(), std::max<std::size_t>(held, 64 << 10));
  buffer.Fit(0);  // never below what it holds
  EXPECT_EQ(buffer.capacity(), held);
  Bytes rest(held);
  ASSERT_EQ(buffer.Take(rest), held);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), more.end() - static_cast<long>(held)));

  buffer.Fit(64 << 10);
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.Append(sequence(10, 3));
  EXPECT_EQ(buffer.size(), 10u);
  EXPECT_GT(buffer.capacity(), 0u);
}

}  // namespace
}  // namespace kx::ssh
