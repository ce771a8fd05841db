// Messages after the first key exchange: a client and a server complete their key exchange in
// memory, then one side receives arbitrary messages under the new keys. This reaches the
// service request, user authentication and banner decoders of both roles, a KEXINIT in the
// middle of the session, and the replies to unknown messages.

#include <cstddef>
#include <cstdint>

#include "ssh/transport.h"
#include "ssh/wire.h"
#include "transport_fuzz.h"

namespace {

using kx::Bytes;
using kx::ByteView;
using kx::ssh::Transport;

bool move(Transport& from, Transport& to) {
  if (!from.HasOutput()) return false;
  kx::RawBytes buf;
  from.TakeOutput(buf);
  to.Feed(buf);
  while (true) {
    auto m = to.Poll();
    if (!m || !*m) break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  kx::ssh::TransportConfig c;
  c.role = kx::ssh::Role::kClient;
  c.user = "tcp";
  c.password = kx::crypto::SecretBytes(Bytes{'p', 'w'});
  c.pinned_host_key = kx::ssh::FuzzHostKey().public_blob();
  c.algorithms.kex = {"curve25519-sha256"};
  c.algorithms.cipher = {"aes128-gcm@openssh.com"};
  kx::ssh::TransportConfig s;
  s.role = kx::ssh::Role::kServer;
  s.host_keys = {kx::ssh::FuzzHostKey()};
  s.check_password = [](std::string_view, ByteView password) { return password.size() == 2; };
  auto client = Transport::Create(std::move(c));
  auto server = Transport::Create(std::move(s));
  if (!client || !server) __builtin_trap();
  // Run until both have new keys.
  for (int i = 0; i < 10 && ((*client)->completed_kex() == 0 || (*server)->completed_kex() == 0);
       ++i) {
    move(**client, **server);
    move(**server, **client);
  }
  if ((*client)->completed_kex() == 0 || (*server)->completed_kex() == 0) __builtin_trap();
  // The first byte picks the side that receives the messages; the rest is a sequence of
  // length-prefixed payloads (uint16 length).
  bool to_server = data[0] & 1;
  Transport& sender = to_server ? **client : **server;
  Transport& receiver = to_server ? **server : **client;
  ByteView rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    std::size_t len = (std::size_t{rest[0]} << 8) | rest[1];
    rest = rest.subspan(2);
    len = std::min(len, rest.size());
    if (len == 0) break;
    kx::ssh::TransportTestAccess::SendRaw(sender, rest.first(len));
    rest = rest.subspan(len);
  }
  for (int i = 0; i < 4; ++i) {
    move(sender, receiver);
    move(receiver, sender);
  }
  return 0;
}
