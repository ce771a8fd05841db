// Time to an authenticated SSH connection, client and server in one process: the sans-I/O
// cores through memory per key exchange and host key, and the whole driver over loopback TCP.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "crypto/init.h"
#include "ssh/socket_link.h"
#include "ssh/transport.h"

namespace {

using kx::Bytes;
using kx::ByteView;
using namespace kx::ssh;

// All three keys are function-local statics, so the first call builds every one of them, whichever
// index was asked for, and later calls only return references. Local statics initialise in order
// of declaration, which is why Init() inside the first initialiser also comes before the ECDSA and
// RSA generation. Index 0 gives Ed25519, 1 gives ECDSA, and anything else gives RSA.
const PrivateHostKey& key(int which) {
  static const PrivateHostKey ed = [] {
    kx::crypto::Init();
    return PrivateHostKey::FromEd25519(kx::crypto::Ed25519PrivateKey::Generate());
  }();
  static const PrivateHostKey ec =
      PrivateHostKey::FromEcdsa(kx::crypto::EcdsaPrivateKey::Generate(kx::crypto::Curve::kP256));
  static const PrivateHostKey rsa =
      PrivateHostKey::FromRsa(kx::crypto::RsaPrivateKey::Generate(3072));
  return which == 0 ? ed : which == 1 ? ec : rsa;
}

const char* kKex[] = {"curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp521",
                      "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512"};
const char* kKeyNames[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512 (3072)"};

// Returns whether `from` had bytes to hand over, not whether `to` liked them: an error from Poll()
// ends the drain just as an empty result does. A failed handshake therefore shows up only in the
// authenticated() check after the loop.
bool move(Transport& from, Transport& to, kx::RawBytes& buf) {
  if (!from.HasOutput()) return false;
  from.TakeOutput(buf);
  to.Feed(buf);
  while (true) {
    auto m = to.Poll();
    if (!m || !*m) break;
  }
  return true;
}

void BM_HandshakeInMemory(benchmark::State& state) {
  const PrivateHostKey& k = key(state.range(1));
  state.SetLabel(std::string(kKex[state.range(0)]) + " " + kKeyNames[state.range(1)]);
  kx::RawBytes buf;
  for (auto _ : state) {
    TransportConfig c;
    c.role = Role::kClient;
    c.user = "tcp";
    c.password = kx::crypto::SecretBytes(kx::AsBytes("bench"));
    c.pinned_host_key = k.public_blob();
    // Only the client's list is narrowed. SSH picks the client's first key exchange that the
    // server also offers, so a single entry decides it.
    c.algorithms.kex = {kKex[state.range(0)]};
    TransportConfig s;
    s.role = Role::kServer;
    s.host_keys = {k};
    s.check_password = [](std::string_view, ByteView) { return true; };
    auto client = Transport::Create(std::move(c));
    auto server = Transport::Create(std::move(s));
    // The single | runs both calls in each pass, where || would skip the server's turn whenever
    // the client had sent something. The loop ends with the first pass in which neither side had
    // output.
    while (move(**client, **server, buf) | move(**server, **client, buf)) {
    }
    if (!(*client)->authenticated()) state.SkipWithError("handshake failed");
  }
}
// Seven cases: five key exchanges with the Ed25519 key, then curve25519 with the ECDSA and the RSA
// key.
BENCHMARK(BM_HandshakeInMemory)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0}})
    ->ArgsProduct({{0}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The whole path with default algorithms: sockets, driver coroutines and both handshakes.
void BM_HandshakeLoopback(benchmark::State& state) {
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const PrivateHostKey& k = key(0);
  for (auto _ : state) {
    bool ok = false;
    auto once = [&]() -> asio::awaitable<void> {
      tcp::socket client(io);
      auto [accepted, connected] =
          co_await (acceptor.async_accept(asio::use_awaitable) &&
                    client.async_connect(acceptor.local_endpoint(),
                                         asio::experimental::as_tuple(asio::use_awaitable)));
      ClientConfig c;
      c.user = "tcp";
      c.password = kx::crypto::SecretBytes(kx::AsBytes("bench"));
      c.host_key = k.public_blob();
      ServerConfig s;
      s.host_keys = {k};
      s.check_password = [](std::string_view, ByteView) { return true; };
      auto [a, b] = co_await (ClientHandshake(std::move(client), std::move(c)) &&
                              ServerHandshake(std::move(accepted), std::move(s)));
      ok = a && b;
      if (a) (*a)->Close();
      if (b) b->link->Close();
    };
    // asio::detached drops an exception thrown by once(), so `ok` is the only sign of failure and
    // starts out false.
    asio::co_spawn(io, once(), asio::detached);
    // run() leaves the context stopped when it runs out of work; without restart() the second
    // iteration would return at once.
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_HandshakeLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace
