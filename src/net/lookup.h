#pragma once

// A standard header before any Asio header (see ssh/socket_link.h).
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::net {

/// One address that a name lookup gave, with the port its service named.
struct LookupEntry {
  asio::ip::address address;
  std::uint16_t port = 0;
};

/// The sockets a lookup's addresses are for (getaddrinfo's socket type and protocol).
enum class LookupFor { kTcp, kUdp };

/// One system name lookup (getaddrinfo) on a detached thread.
///
/// The system resolver may hold a lookup for as long as its settings say (tens of seconds when
/// no server answers), and it cannot be interrupted. Running lookups on detached threads means
/// that such a lookup holds nothing of ours: not the io thread, not the end of
/// `io_context::run()`, not the process's exit, not a lookup that has a thread. The caller that
/// stops waiting calls Abandon(); the thread then touches nothing of the caller's and frees its
/// own state when the system call returns.
///
/// At most kMaxInFlight lookups run at once in the process; a lookup started beyond that waits,
/// oldest first, until a running one returns, and its thread then takes the waiting lookup
/// over. So a resolver that never answers ties up that many threads at the most, however often
/// the program dials, while a burst of lookups that the resolver does answer is served as the
/// answers come (a caller's own deadline bounds the wait, and an abandoned waiting lookup
/// leaves the queue at once).
class NameLookup {
 public:
  /// Lookups that run at once, in the whole process (each on a thread of its own): enough for
  /// a burst of visitors dialing one target, few enough that lookups a resolver never answers
  /// hold a bounded number of threads (in threads).
  static constexpr std::size_t kMaxInFlight = 8;

  /// The result: the entries in the system's order (never empty), or an error.
  using Done = std::function<void(Result<std::vector<LookupEntry>>)>;

  /// Starts resolving `host`:`service` (a decimal port when `numeric_service`, else a service
  /// name) for sockets of `kind`, in both address families. `done` runs once, on `executor`,
  /// unless the lookup is abandoned first. `done` should hold its caller's state weakly: if the
  /// executor's io_context is destroyed with the result queued, `done` may be released on the
  /// lookup's thread. A thread that cannot be started gives "name resolution failed" the same
  /// way. Beyond kMaxInFlight, the lookup waits for a place first.
  static std::shared_ptr<NameLookup> Start(asio::any_io_executor executor, std::string host,
                                           std::string service, bool numeric_service,
                                           LookupFor kind, Done done);

  /// Drops the result: `done` is released here, on the caller's thread, and never runs.
  /// Calling it again does nothing.
  void Abandon();

  /// Abandons the lookup.
  ~NameLookup();

  struct Shared;
  /// Use Start().
  explicit NameLookup(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kx::net
