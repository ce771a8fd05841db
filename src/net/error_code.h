#pragma once

#include <asio/error.hpp>
#include <system_error>

#include "base/error.h"

namespace kx::net {

/// An Asio error code as an error value that keeps what code decides by: an aborted operation
/// is kCancelled, a timed-out one kTimedOut, anything else kOther. The text is the code's.
inline Error ErrorFromCode(std::error_code ec) {
  if (ec == asio::error::operation_aborted) return Error(ErrorKind::kCancelled, ec.message());
  if (ec == asio::error::timed_out) return Error(ErrorKind::kTimedOut, ec.message());
  return Error(ErrorKind::kOther, ec.message());
}

}  // namespace kx::net
