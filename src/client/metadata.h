#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"
#include "tunnel/connection_info.h"

namespace kx::client {

/// Limits of the metadata lookup; tests shrink them, the programs use the defaults.
struct MetadataTiming {
  /// One limit over the whole HTTPS exchange, body included.
  std::chrono::nanoseconds exchange = std::chrono::seconds(10);
};

/// Bytes of the response body that the decoder sees.
inline constexpr std::size_t kMetadataBodyLimit = 16384;

inline constexpr std::string_view kMetadataUnavailableMessage = "connection metadata unavailable";
inline constexpr std::string_view kInvalidMetadataMessage = "invalid connection metadata";
inline constexpr std::string_view kInvalidSshAddressMessage = "invalid SSH address";

/// Reads the connection metadata record from the start of a response body, leniently: only the
/// first JSON value counts (whatever follows is not examined); member names match "address",
/// "host_key" and "public_domain" under Unicode simple case folding (so the Kelvin sign and the
/// long s stand for "k" and "s"); other members are ignored; members apply one at a time in
/// document order, so of several that name one field the last wins, and a null one leaves the
/// field as it was (empty unless an earlier member set it); a missing member or a top-level
/// null leaves fields empty; any other type fails, as do an empty body and a value that is not
/// complete. Fails with "invalid connection metadata".
Result<tunnel::ConnectionInfo> DecodeConnectionMetadata(std::string_view body);

/// Fetches the connection metadata: one GET of `server` followed by "/api/connection" (the
/// server is an origin that passed Validate). Errors, all plain:
/// "connection metadata unavailable" when no response arrived (connection, TLS, time limit,
/// cancellation); "connection metadata unavailable (HTTP <status>)" for any status but 200,
/// redirects included; "invalid connection metadata" when the first 16384 bytes of the body
/// do not hold a record (also when reading the body failed); "invalid SSH address" when the
/// record's address does not split as host:port (net::SplitHostPort), its port is neither empty
/// nor a decimal 1 to 65535, or its host holds a control character (a NUL would cut it short at
/// the name lookup). Never blocks the calling coroutine's thread.
asio::awaitable<Result<tunnel::ConnectionInfo>> Connection(net::ContextPtr context,
                                                           std::string server,
                                                           MetadataTiming timing = {});

}  // namespace kx::client
