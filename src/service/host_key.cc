/*
 * Keeps the service's Ed25519 host key in a one-line text file and encodes its public half for
 * SSH. LoadOrCreateHostKey reads an existing file and otherwise creates one; if another process
 * creates it in between, createKey falls back to readKey, so both end up with the key on disk.
 * Buffers that held the seed are wiped once it has been converted or written.
 */
#include "service/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "base/encoding.h"
#include "crypto/util.h"
#include "ssh/wire.h"

namespace kx::service {
namespace {

constexpr std::string_view kSeedTag = "kxd-ed25519-seed ";
constexpr std::size_t kSeedBytes = 32;

Result<crypto::Ed25519PrivateKey> readKey(const std::string& path) {
  // Anyone who can read the seed can impersonate the service; one who can write it can swap it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot read the host key file " + path);
  // Any permission bit for group or others is refused: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail("host key file " + path + " is open to others; make it private (chmod 600)");
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return Fail("cannot read the host key file " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.starts_with(kSeedTag)) return Fail("host key file " + path + " is malformed");
  auto seed = ParseHex(std::string_view(line).substr(kSeedTag.size()));
  // The decoded seed has its own buffer by now, so the text is cleared before the outcome is
  // examined.
  crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
  if (!seed || seed->size() != kSeedBytes) {
    if (seed) crypto::Wipe(*seed);
    return Fail("host key file " + path + " is malformed");
  }
  auto key = crypto::Ed25519PrivateKey::FromSeed(*seed);
  crypto::Wipe(*seed);
  if (!key) return Fail("host key file " + path + " is malformed");
  return key;
}

Result<crypto::Ed25519PrivateKey> createKey(const std::string& path) {
  // O_EXCL: never overwrite a key that appeared meanwhile, never follow a planted link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Also reached for a dangling symlink: access() reports it as missing, open() as existing, and
    // the stat() in readKey then fails.
    if (errno == EEXIST) return readKey(path);
    return Fail("cannot create the host key file " + path);
  }
  auto key = crypto::Ed25519PrivateKey::Generate();
  std::string hex = Hex(key.Seed());
  std::string line;
  // Room for all of it at once, so no reallocation leaves a copy of the seed behind.
  line.reserve(kSeedTag.size() + hex.size() + 1);
  line += kSeedTag;
  line += hex;
  line += '\n';
  crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  // With a 32-byte seed this is 82 bytes: 17 of tag, 64 hex digits and the line feed.
  const ssize_t written = ::write(fd, line.data(), line.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
  // A partial file left behind would be refused as malformed at each later start; removing it lets
  // the next call create a key again.
  if (written != static_cast<ssize_t>(line.size()) || !synced) {
    ::unlink(path.c_str());
    return Fail("cannot write the host key file " + path);
  }
  return key;
}

}  // namespace

Result<crypto::Ed25519PrivateKey> LoadOrCreateHostKey(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return readKey(path);
  return createKey(path);
}

Bytes HostKeyWireForm(const crypto::Ed25519PrivateKey& key) {
  const auto public_key = key.PublicKey();
  Bytes out;
  // Each SSH string is a 4-byte length and its data, so the result is 4 + 11 + 4 + 32 = 51 bytes.
  ssh::Writer(out).String(std::string_view("ssh-ed25519")).String(ByteView(public_key));
  return out;
}

}  // namespace kx::service
