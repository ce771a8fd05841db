#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ed25519.h"

namespace kx::service {

/// Reads the Ed25519 host key from `path`, or creates a new one there (mode 0600, refusing to
/// follow or replace an existing file) when the file is missing. The file holds one line,
/// "kxd-ed25519-seed " and the 32-byte seed in hex.
Result<crypto::Ed25519PrivateKey> LoadOrCreateHostKey(const std::string& path);

/// The public key's SSH wire form: string "ssh-ed25519", string key (RFC 8709 §4).
Bytes HostKeyWireForm(const crypto::Ed25519PrivateKey& key);

}  // namespace kx::service
