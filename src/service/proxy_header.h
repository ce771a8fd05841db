#pragma once

// The PROXY protocol (HAProxy's "The PROXY protocol", versions 1 and 2): the header a load
// balancer or TLS terminator puts before the bytes of each connection it makes to kxd, naming
// the address of the client it relays. A sans-I/O parser of the header, the networks whose
// connections must begin with one, and the read of exactly the header off a socket.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kx::service {

/// The longest version 1 header, its CRLF included, in bytes ("PROXY UNKNOWN" with two full
/// IPv6 addresses and ports, section 2.1).
inline constexpr std::size_t kProxyV1MaxBytes = 107;
/// The longest version 2 header kxd takes, its 16 fixed bytes and the address block with any
/// TLVs (section 2.2) included, in bytes. HAProxy's own TLVs (ALPN, authority, SSL details)
/// fit; a longer header is malformed.
inline constexpr std::size_t kProxyV2MaxBytes = 512;

/// What the header of a connection says.
struct ProxyHeader {
  /// The original client: the address and port the proxy accepted the connection from. None
  /// for a version 2 LOCAL header (the proxy's own health check), a version 1 UNKNOWN one, and
  /// a version 2 family without an IP address (AF_UNSPEC, AF_UNIX): the socket's peer stands.
  std::optional<asio::ip::tcp::endpoint> source;
  /// Bytes of the header, the part of the stream it takes; what follows belongs to the
  /// protocol behind it.
  std::size_t size = 0;
};

/// The outcome of parsing the first bytes of a connection.
struct ProxyParse {
  enum class State {
    kNeedMore,   ///< a header's beginning, not yet whole
    kDone,       ///< a whole header: `header`
    kMalformed,  ///< no header can begin with these bytes; the connection must be closed
  };
  State state = State::kNeedMore;
  /// kNeedMore: the header needs at least this many more bytes (never fewer than one), and no
  /// header is whole before them, so reading exactly this many never takes a byte past it.
  std::size_t need = 0;
  ProxyHeader header;  ///< kDone
};

/// Parses `received`, the first bytes of a connection, as a PROXY header of version 1 or 2.
/// Only the bytes up to the end of the header are looked at; more bytes than a header can hold
/// make no difference. A version 1 header must be whole within kProxyV1MaxBytes, a version 2
/// one within kProxyV2MaxBytes. Once a prefix is kMalformed, every longer input is.
ProxyParse ParseProxyHeader(ByteView received);

/// An IP network: an address and the length of its prefix, in bits.
struct Network {
  asio::ip::address address;  ///< with the bits past the prefix cleared
  unsigned prefix = 0;

  /// True when `candidate` lies in the network; an IPv4-mapped IPv6 address counts as the
  /// IPv4 address it is.
  bool Contains(const asio::ip::address& candidate) const;

  friend bool operator==(const Network&, const Network&) = default;
};

/// Parses "ADDRESS/PREFIX" or a lone address (a /32 or /128): "10.0.0.0/8", "::1",
/// "2001:db8::/32". Bits set past the prefix are refused, so that a typo cannot widen or move
/// a network silently.
Result<Network> ParseNetwork(std::string_view text);
/// Parses a comma-separated list of networks (blanks around each allowed); empty is refused.
Result<std::vector<Network>> ParseNetworks(std::string_view text);
/// True when one of `networks` contains `address`.
bool AnyContains(const std::vector<Network>& networks, const asio::ip::address& address);

/// Reads exactly the PROXY header at the start of `socket`, within `limit`, leaving every byte
/// after it in the socket for the protocol that follows. Returns the source the header names,
/// or the socket's peer when it names none; fails when the header is malformed, the peer
/// closes or the time is up (the socket's operations are then cancelled), or the awaiting
/// coroutine is cancelled. Never reads more than kProxyV2MaxBytes.
asio::awaitable<Result<asio::ip::tcp::endpoint>> ReadProxyHeader(asio::ip::tcp::socket& socket,
                                                                 std::chrono::nanoseconds limit);

}  // namespace kx::service
