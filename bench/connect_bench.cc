// Time to "Connected:" against kxd on loopback, step by step: the metadata lookup, the dial,
// the key exchange (a handshake that kxd ends at the first authentication request), the whole
// handshake with sign-in, and the whole attempt up to its ready callback (metadata, dial,
// handshake, attach and address). kxd runs in the same process on its own io thread, as in the
// kxd program.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/attempt.h"
#include "client/metadata.h"
#include "crypto/util.h"
#include "net/address.h"
#include "net/dial.h"
#include "service/service.h"
#include "ssh/auth.h"
#include "ssh/socket_link.h"

namespace kx {
namespace {

// A sign-in that kxd ends with an SSH disconnect at the first authentication request.
class HangUpAtSignIn final : public ssh::ServerAuthPolicy {
 public:
  std::string DisconnectInstead() const override { return "measured"; }
};

// kxd on 127.0.0.1 with port 0, on an io thread of its own, for the life of the object, with
// `sign_in` as its sign-in policy.
class Kxd {
 public:
  explicit Kxd(std::shared_ptr<const ssh::ServerAuthPolicy> sign_in = nullptr)
      : work_(asio::make_work_guard(io_)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kx_connect_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    service::ServiceConfig config;
    config.host_key_path = (dir_ / "host_key").string();
    config.codes_path = (dir_ / "codes").string();
    config.sign_in_policy = std::move(sign_in);
    service_ = std::move(*service::Service::Start(io_.get_executor(), config));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Kxd() {
    asio::post(io_, [this] {
      service_->Stop();
      work_.reset();
    });
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const service::Service& service() const { return *service_; }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<service::Service> service_;
  std::thread thread_;
};

// Runs `task` to its end on a fresh io_context of the calling thread.
template <class Task>
void runOnce(Task task) {
  asio::io_context io;
  asio::co_spawn(io, task(io), [](std::exception_ptr) {});
  io.run();
}

void BM_MetadataLookup(benchmark::State& state) {
  Kxd kxd;
  for (auto _ : state) {
    runOnce([&](asio::io_context& io) -> asio::awaitable<void> {
      auto info = co_await client::Connection(net::Context::Make(io.get_executor()),
                                              kxd.service().metadata_origin());
      if (!info) state.SkipWithError("lookup failed");
    });
  }
}
BENCHMARK(BM_MetadataLookup)->Unit(benchmark::kMillisecond);

void BM_Dial(benchmark::State& state) {
  Kxd kxd;
  for (auto _ : state) {
    runOnce([&](asio::io_context& io) -> asio::awaitable<void> {
      auto socket =
          co_await net::DialTcp(net::Context::Make(io.get_executor()), "127.0.0.1",
                                std::to_string(kxd.service().ssh_port()), std::chrono::seconds(10));
      if (!socket) state.SkipWithError("dial failed");
    });
  }
}
BENCHMARK(BM_Dial)->Unit(benchmark::kMillisecond);

// Dial and handshake; kxd set to end at the first authentication request stops it right after
// the key exchange.
void handshake(benchmark::State& state, std::shared_ptr<const ssh::ServerAuthPolicy> sign_in,
               bool want_success) {
  Kxd kxd(std::move(sign_in));
  for (auto _ : state) {
    runOnce([&](asio::io_context& io) -> asio::awaitable<void> {
      auto socket =
          co_await net::DialTcp(net::Context::Make(io.get_executor()), "127.0.0.1",
                                std::to_string(kxd.service().ssh_port()), std::chrono::seconds(10));
      if (!socket) co_return state.SkipWithError("dial failed");
      ssh::ClientConfig config;
      config.user = "tcp";
      config.host_key = kxd.service().host_key();
      auto link = co_await ssh::ClientHandshake(std::move(*socket), std::move(config));
      if (link.has_value() != want_success) state.SkipWithError("unexpected handshake outcome");
    });
  }
}

void BM_DialAndKeyExchange(benchmark::State& state) {
  handshake(state, std::make_shared<HangUpAtSignIn>(), false);
}
BENCHMARK(BM_DialAndKeyExchange)->Unit(benchmark::kMillisecond);

void BM_DialAndHandshakeWithSignIn(benchmark::State& state) { handshake(state, {}, true); }
BENCHMARK(BM_DialAndHandshakeWithSignIn)->Unit(benchmark::kMillisecond);

// The whole attempt, from its start to its ready callback, for `protocol`.
void BM_AttemptToReady(benchmark::State& state, std::string protocol) {
  Kxd kxd;
  auto once = client::MakeAttempt();
  for (auto _ : state) {
    runOnce([&](asio::io_context& io) -> asio::awaitable<void> {
      auto run = net::Context::Make(io.get_executor());
      bool ready = false;
      client::Config config{kxd.service().metadata_origin(), "", protocol, "127.0.0.1:9"};
      (void)co_await once(
          run,
          [&](const std::string&) {
            ready = true;
            run->Cancel();
          },
          config);
      if (!ready) state.SkipWithError("not ready");
    });
  }
}
BENCHMARK_CAPTURE(BM_AttemptToReady, tcp, std::string("tcp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AttemptToReady, udp, std::string("udp"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx
