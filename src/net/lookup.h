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

/// One system name lookup (getaddrinfo) on a detached thread of its own.
///
/// The system resolver may hold a lookup for as long as its settings say (tens of seconds when
/// no server answers), and it cannot be interrupted. Running each lookup on its own detached
/// thread means that such a lookup holds nothing of ours: not the io thread, not the end of
/// `io_context::run()`, not the process's exit, not any other lookup. The caller that stops
/// waiting calls Abandon(); the thread then touches nothing of the caller's and frees its own
/// state when the system call returns.
class NameLookup {
 public:
  /// The result: the entries in the system's order (never empty), or an error.
  using Done = std::function<void(Result<std::vector<LookupEntry>>)>;

  /// Starts resolving `host`:`service` (a decimal port when `numeric_service`, else a service
  /// name) for sockets of `kind`, in both address families. `done` runs once, on `executor`,
  /// unless the lookup is abandoned first. `done` should hold its caller's state weakly: if the
  /// executor's io_context is destroyed with the result queued, `done` may be released on the
  /// lookup's thread. A thread that cannot be started gives "name resolution failed" the same
  /// way.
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
