#include "net/error_code.h"

#include <gtest/gtest.h>

namespace kx::net {
namespace {

// The kinds that callers branch on survive the conversion; the text is the code's own.
TEST(ErrorFromCodeTest, KeepsTheKind) {
  struct Case {
    std::error_code ec;
    ErrorKind kind;
  };
  const Case cases[] = {
      {asio::error::operation_aborted, ErrorKind::kCancelled},
      {asio::error::timed_out, ErrorKind::kTimedOut},
      {asio::error::eof, ErrorKind::kOther},
      {asio::error::connection_reset, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    Error error = ErrorFromCode(c.ec);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.ec.message());
    EXPECT_FALSE(error.permanent());
  }
}

}  // namespace
}  // namespace kx::net
