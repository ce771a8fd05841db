// An attached tunnel's keep-alive round trip while many clients start handshakes at kxd at
// once. kxd runs in process on an io thread of its own, as in the kxd program. The flood runs
// on a second thread: each flooder connects from a loopback source address of its own, sends
// an identification line, a KEXINIT and a curve25519 public value (fixed bytes: no arithmetic
// of its own), reads kxd's KEXINIT and key-exchange reply, which cost kxd a scalar
// multiplication and a signature, hangs up and starts again. The benchmark thread holds an
// attached anonymous tunnel and times one "keepalive@openssh.com" request per iteration;
// "max_ms" is the slowest reply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "crypto/random.h"
#include "crypto/util.h"
#include "service/service.h"
#include "ssh/algorithms.h"
#include "ssh/connection.h"
#include "ssh/messages.h"
#include "ssh/socket_link.h"
#include "ssh/wire.h"

namespace kx {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// An io_context running on a thread of its own for the life of the object.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The bytes a flooder sends: identification, KEXINIT and KEX_ECDH_INIT, each packet framed
// in the clear as the first key exchange is (RFC 4253 §6).
Bytes floodBytes() {
  const std::string_view identification = "SSH-2.0-flood\r\n";
  Bytes out(identification.begin(), identification.end());
  const auto packet = [&out](ByteView payload) {
    // Padding of at least 4 bytes that makes the packet a multiple of 8 bytes.
    std::size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    ssh::Writer(out)
        .Uint32(static_cast<std::uint32_t>(1 + payload.size() + padding))
        .Byte(static_cast<std::uint8_t>(padding))
        .Raw(payload)
        .Raw(Bytes(padding, 0));
  };
  ssh::KexInit init;
  const ssh::Algorithms algorithms = ssh::DefaultAlgorithms();
  init.kex = {"curve25519-sha256"};
  init.host_key = algorithms.host_key;
  init.cipher_c2s = init.cipher_s2c = algorithms.cipher;
  init.mac_c2s = init.mac_s2c = algorithms.mac;
  init.comp_c2s = init.comp_s2c = {"none"};
  packet(ssh::EncodeKexInit(init));
  Bytes ecdh;
  Bytes point(32);
  crypto::Random(point);
  ssh::Writer(ecdh).Byte(ssh::kMsgKexEcdhInit).String(ByteView(point));
  packet(ecdh);
  return out;
}

// `count` flooders against kxd's SSH port until the object goes.
class Flood {
 public:
  Flood(std::uint16_t port, int count) : bytes_(floodBytes()) {
    for (int i = 0; i < count; ++i) {
      // A source address per flooder, so that the per-source caps do not stop the flood.
      const auto source = asio::ip::make_address_v4("127.1." + std::to_string(i / 200) + "." +
                                                    std::to_string(1 + i % 200));
      asio::co_spawn(thread_.io(), flooder(source, port), asio::detached);
    }
  }
  ~Flood() { stop_ = true; }
  std::uint64_t exchanges() const { return exchanges_; }

 private:
  asio::awaitable<void> flooder(asio::ip::address_v4 source, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    while (!stop_) {
      tcp::socket socket(executor);
      asio::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind({source, 0}, ec);
      if (ec) co_return;
      auto [connect_error] = co_await socket.async_connect({kLoopback, port}, kTuple);
      if (connect_error) continue;
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(bytes_), kTuple);
      if (write_error) continue;
      // kxd's identification line, then two packets: its KEXINIT and its key-exchange reply.
      std::string line;
      auto [line_error, line_size] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n', kTuple);
      if (line_error) continue;
      Bytes rest(line.begin() + static_cast<std::ptrdiff_t>(line_size), line.end());
      bool replied = true;
      for (int packet = 0; packet < 2 && replied; ++packet) {
        while (rest.size() < 4 && replied) replied = co_await more(socket, rest);
        if (!replied) break;
        const std::size_t size = 4 + (std::size_t{rest[0]} << 24 | std::size_t{rest[1]} << 16 |
                                      std::size_t{rest[2]} << 8 | rest[3]);
        while (rest.size() < size && replied) replied = co_await more(socket, rest);
        if (replied) rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
      }
      if (replied) ++exchanges_;
    }
  }

  static asio::awaitable<bool> more(tcp::socket& socket, Bytes& into) {
    std::uint8_t buffer[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    into.insert(into.end(), buffer, buffer + n);
    co_return !ec;
  }

  Bytes bytes_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> exchanges_ = 0;
  IoThread thread_;  // last: stopped and joined before the members its coroutines use go
};

void BM_KeepAliveUnderHandshakeFlood(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kxd_flood_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  IoThread kxd_thread;
  service::ServiceConfig config;
  config.host_key_path = (dir / "host_key").string();
  config.codes_path = (dir / "codes").string();
  std::unique_ptr<service::Service> kxd;
  {
    std::promise<void> started;
    asio::post(kxd_thread.io(), [&] {
      kxd = std::move(*service::Service::Start(kxd_thread.io().get_executor(), config));
      started.set_value();
    });
    started.get_future().wait();
  }

  // The attached tunnel, driven on this thread.
  asio::io_context io;
  std::shared_ptr<ssh::Connection> tunnel;
  bool attached = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect({kLoopback, kxd->ssh_port()}, asio::use_awaitable);
        ssh::ClientConfig client;
        client.user = "tcp";
        client.host_key = kxd->host_key();
        auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(client));
        if (!link) co_return;
        tunnel = std::make_shared<ssh::Connection>(io.get_executor(), std::move(*link));
        attached = (co_await tunnel->ListenRemote("0.0.0.0", 0)).has_value();
      },
      asio::detached);
  while (tunnel == nullptr || !attached) {
    if (io.run_one() == 0) break;
  }
  if (!attached) {
    state.SkipWithError("no tunnel attached");
  } else {
    Flood flood(kxd->ssh_port(), static_cast<int>(state.range(0)));
    double max_ms = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      bool answered = false;
      bool done = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            answered = (co_await tunnel->GlobalRequest("keepalive@openssh.com", true)).has_value();
            done = true;
          },
          asio::detached);
      while (!done && io.run_one() > 0) {
      }
      if (!answered) {
        state.SkipWithError("keep-alive unanswered");
        break;
      }
      max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    }
    state.counters["max_ms"] = max_ms;
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(flood.exchanges()), benchmark::Counter::kIsRate);
  }
  if (tunnel) tunnel->Close();
  io.run_for(std::chrono::milliseconds(100));
  asio::post(kxd_thread.io(), [&] { kxd->Stop(); });
  std::promise<void> stopped;
  asio::post(kxd_thread.io(), [&] {
    kxd.reset();
    stopped.set_value();
  });
  stopped.get_future().wait();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeepAliveUnderHandshakeFlood)
    ->Arg(0)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kx
