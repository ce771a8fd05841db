// A client and a server run against each other in memory while the input scripts what happens
// between them: deliveries in either direction, in whole or in part, replays of a side's plain
// bytes, messages injected by either side under its current keys, rekeys started by either
// side, and connection messages sent during them. Seeds reach every key exchange state of both
// roles, so a message that arrives in a state that does not expect it is one mutation away.

#include <cstddef>
#include <cstdint>

#include "ssh/transport.h"
#include "transport_fuzz.h"

namespace {

using kx::Bytes;
using kx::ByteView;
using kx::ssh::Transport;

// The operations of a script, one byte each; injections are followed by a uint16 length and
// the payload.
enum Op : std::uint8_t {
  kDeliverToServer,  // all of the client's output
  kDeliverToClient,  // all of the server's output
  kHalfToServer,     // the first half of the client's output (the rest is kept for later)
  kHalfToClient,
  kReplayToServer,  // the client's last delivery again
  kReplayToClient,
  kInjectFromClient,  // a message sealed under the client's current keys
  kInjectFromServer,
  kRekeyClient,
  kRekeyServer,
  kSendFromClient,  // a connection message (held during a key exchange)
  kSendFromServer,
  kOpCount,
};

// One direction: what the sender has produced and not yet delivered, and the last delivery.
struct Pipe {
  Bytes pending;
  Bytes last;

  void Collect(Transport& from) {
    kx::RawBytes out;
    from.TakeOutput(out);
    pending.insert(pending.end(), out.begin(), out.end());
  }
  void Deliver(Transport& to, std::size_t n) {
    last.assign(pending.begin(), pending.begin() + n);
    pending.erase(pending.begin(), pending.begin() + n);
    Feed(to, last);
  }
  static void Feed(Transport& to, ByteView bytes) {
    to.Feed(bytes);
    while (true) {
      auto m = to.Poll();
      if (!m || !*m) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::ssh::TransportConfig c;
  c.role = kx::ssh::Role::kClient;
  c.user = "tcp";
  c.password = kx::crypto::SecretBytes(Bytes{'p', 'w'});
  c.pinned_host_key = kx::ssh::FuzzHostKey().public_blob();
  c.algorithms.kex = {"curve25519-sha256"};
  c.algorithms.cipher = {"chacha20-poly1305@openssh.com"};
  kx::ssh::TransportConfig s;
  s.role = kx::ssh::Role::kServer;
  s.host_keys = {kx::ssh::FuzzHostKey()};
  s.check_password = [](std::string_view, ByteView password) { return password.size() == 2; };
  auto client = Transport::Create(std::move(c));
  auto server = Transport::Create(std::move(s));
  if (!client || !server) __builtin_trap();
  Pipe up, down;  // client to server, server to client
  const Bytes message = {94, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
  ByteView script(data, size);
  while (!script.empty() && !(*client)->error() && !(*server)->error()) {
    auto op = static_cast<Op>(script[0] % kOpCount);
    script = script.subspan(1);
    up.Collect(**client);
    down.Collect(**server);
    switch (op) {
      case kDeliverToServer:
        up.Deliver(**server, up.pending.size());
        break;
      case kDeliverToClient:
        down.Deliver(**client, down.pending.size());
        break;
      case kHalfToServer:
        up.Deliver(**server, up.pending.size() / 2);
        break;
      case kHalfToClient:
        down.Deliver(**client, down.pending.size() / 2);
        break;
      case kReplayToServer:
        Pipe::Feed(**server, up.last);
        break;
      case kReplayToClient:
        Pipe::Feed(**client, down.last);
        break;
      case kInjectFromClient:
      case kInjectFromServer: {
        if (script.size() < 2) return 0;
        std::size_t len =
            std::min<std::size_t>((std::size_t{script[0]} << 8) | script[1], script.size() - 2);
        ByteView payload = script.subspan(2, len);
        script = script.subspan(2 + len);
        if (payload.empty()) break;
        kx::ssh::TransportTestAccess::SendRaw(op == kInjectFromClient ? **client : **server,
                                              payload);
        break;
      }
      case kRekeyClient:
        (*client)->Rekey();
        break;
      case kRekeyServer:
        (*server)->Rekey();
        break;
      case kSendFromClient:
        (void)(*client)->Send({message});
        break;
      case kSendFromServer:
        (void)(*server)->Send({message});
        break;
      case kOpCount:
        break;
    }
  }
  return 0;
}
