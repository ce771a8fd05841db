#include "net/lookup.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace kx::net {

/// What the caller and the lookup's thread share. The mutex orders a delivery against an
/// abandonment: the thread posts the result only while the caller still wants it, and it
/// posts under the lock, so the executor cannot be one whose io_context the caller has
/// already torn down (tearing it down destroys the dial, which abandons first).
struct NameLookup::Shared {
  std::mutex mutex;
  bool abandoned = false;
  asio::any_io_executor executor;
  Done done;
};

namespace {

Result<std::vector<LookupEntry>> resolve(const std::string& host, const std::string& service,
                                         bool numeric_service, LookupFor kind) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == LookupFor::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = kind == LookupFor::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  if (numeric_service) hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host stands for the loopback addresses, as getaddrinfo takes a null node.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0) {
    return Fail("name resolution failed");
  }
  std::vector<LookupEntry> entries;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Asio's endpoint reads a sockaddr of either family (scope included) the same way on every
    // platform.
    asio::ip::tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    entries.push_back({endpoint.address(), endpoint.port()});
  }
  ::freeaddrinfo(list);
  if (entries.empty()) return Fail("name resolution failed");
  return entries;
}

// Hands `result` to the caller's executor unless the lookup was abandoned; the check is made
// again on the io thread, where an abandonment after the post may have come.
void deliver(std::shared_ptr<NameLookup::Shared> shared, Result<std::vector<LookupEntry>> result) {
  std::lock_guard lock(shared->mutex);
  if (shared->abandoned) return;
  auto executor = shared->executor;
  asio::post(executor, [shared = std::move(shared), result = std::move(result)]() mutable {
    NameLookup::Done done;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
      done = std::move(shared->done);
      shared->abandoned = true;  // delivered: a later Abandon() has nothing to drop
    }
    if (done) done(std::move(result));
  });
}

}  // namespace

std::shared_ptr<NameLookup> NameLookup::Start(asio::any_io_executor executor, std::string host,
                                              std::string service, bool numeric_service,
                                              LookupFor kind, Done done) {
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);
  shared->done = std::move(done);
  auto lookup = std::make_shared<NameLookup>(shared);
  try {
    std::thread([shared, host = std::move(host), service = std::move(service), numeric_service,
                 kind]() mutable {
      auto result = resolve(host, service, numeric_service, kind);
      deliver(std::move(shared), std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the lookup (the system is out of them): it fails like a lookup would.
    deliver(std::move(shared), Fail("name resolution failed"));
  }
  return lookup;
}

void NameLookup::Abandon() {
  Done dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    dropped = std::move(shared_->done);
    shared_->executor = {};
  }
}

NameLookup::~NameLookup() { Abandon(); }

}  // namespace kx::net
