#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>

#include "base/error.h"
#include "net/context.h"

namespace kx::net {

/// Connects a TCP socket to `host`:`port` on the calling coroutine's executor. One overall
/// `limit` covers name resolution and connecting; every resolved address is tried in turn,
/// across both families, until one connects. Ends early, failing, when `context` is cancelled
/// (also when it already is). The port must be a text that ParsePort accepts: a service name is
/// never looked up, and any other text fails with "invalid port" before anything is sent. The
/// socket comes back with TCP_NODELAY set; the caller owns it. The name lookup runs on a thread
/// of its own (net/lookup.h) that the dial only waits for, so the limit and a cancellation end
/// the dial at once, whatever the system resolver does. Errors are plain, with generic
/// texts ("invalid port", "dial timed out", "dial cancelled", "name resolution failed",
/// "connection failed") that callers replace with their own message.
asio::awaitable<Result<asio::ip::tcp::socket>> DialTcp(ContextPtr context, std::string host,
                                                       std::string port,
                                                       std::chrono::nanoseconds limit);

/// As DialTcp, for a connected UDP socket: resolves and connects (which sends nothing), so an
/// absent UDP service is not detected here. The socket comes back prepared by PrepareUdpSocket.
asio::awaitable<Result<asio::ip::udp::socket>> DialUdp(ContextPtr context, std::string host,
                                                       std::string port,
                                                       std::chrono::nanoseconds limit);

}  // namespace kx::net
