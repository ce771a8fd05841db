// What the transport fuzzers share: the server's host key and a way to send raw messages.

#pragma once

#include "crypto/init.h"
#include "ssh/transport.h"

namespace kx::ssh {

/// Lets a fuzzer send any payload under a transport's current keys, bypassing the checks of the
/// public sending functions.
class TransportTestAccess {
 public:
  static void SendRaw(Transport& t, ByteView payload) { t.sendPacket({payload}); }
};

/// The server's Ed25519 host key, the same on every run so that inputs replay alike; the first
/// call also initialises the crypto library.
inline const PrivateHostKey& FuzzHostKey() {
  static const PrivateHostKey* key = [] {
    crypto::Init();
    return new PrivateHostKey(
        PrivateHostKey::FromEd25519(*crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 7))));
  }();
  return *key;
}

}  // namespace kx::ssh
