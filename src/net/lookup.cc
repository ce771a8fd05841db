#include "net/lookup.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <deque>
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

/// One lookup with what it resolves.
struct Job {
  std::shared_ptr<NameLookup::Shared> shared;
  std::string host;
  std::string service;
  bool numeric_service = false;
  LookupFor kind = LookupFor::kTcp;
};

/// The process's lookups that have a thread, and those waiting for one, oldest first.
struct Places {
  std::mutex mutex;
  std::size_t in_flight = 0;
  std::deque<Job> waiting;
};

Places& places() {
  // Never destroyed: detached lookup threads may still use it while the process exits.
  static Places* const places = new Places;
  return *places;
}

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

bool abandoned(NameLookup::Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.abandoned;
}

// A lookup thread's life: its own lookup, then the waiting ones, until none waits.
void serve(Job job) {
  for (;;) {
    if (!abandoned(*job.shared)) {
      deliver(job.shared, resolve(job.host, job.service, job.numeric_service, job.kind));
    }
    job = {};  // the finished lookup's state goes before the next one waits on the resolver
    Places& all = places();
    std::lock_guard lock(all.mutex);
    if (all.waiting.empty()) {
      --all.in_flight;
      return;
    }
    job = std::move(all.waiting.front());
    all.waiting.pop_front();
  }
}

}  // namespace

std::shared_ptr<NameLookup> NameLookup::Start(asio::any_io_executor executor, std::string host,
                                              std::string service, bool numeric_service,
                                              LookupFor kind, Done done) {
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);
  shared->done = std::move(done);
  auto lookup = std::make_shared<NameLookup>(shared);
  Job job{shared, std::move(host), std::move(service), numeric_service, kind};
  Places& all = places();
  {
    std::lock_guard lock(all.mutex);
    if (all.in_flight >= kMaxInFlight) {
      all.waiting.push_back(std::move(job));
      return lookup;
    }
    ++all.in_flight;
  }
  try {
    std::thread(serve, std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread for the lookup (the system is out of them): it fails like a lookup would.
    {
      std::lock_guard lock(all.mutex);
      --all.in_flight;
    }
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
  // A lookup still waiting for a place leaves the queue: it will never be resolved.
  Places& all = places();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.waiting, [this](const Job& job) { return job.shared == shared_; });
}

NameLookup::~NameLookup() { Abandon(); }

}  // namespace kx::net
