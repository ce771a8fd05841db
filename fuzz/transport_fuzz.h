// What the transport fuzzers share: the server's host key and a way to send raw messages.

#pragma once

#include "crypto/init.h"
#include "ssh/transport.h"
#include "ssh/transport_test_access.h"

namespace kx::ssh {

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
