// Test support for OpenSSH's client as an independent tunnel client of kxd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kx::testing {

/// Where and how OpenSSH's `ssh -N -R 0:TARGET` attaches a tunnel to kxd on 127.0.0.1.
struct SshTunnel {
  std::string ssh = "/usr/bin/ssh";
  /// Where its known_hosts file and askpass helper are written.
  std::filesystem::path directory;
  std::uint16_t ssh_port = 0;
  /// kxd's Ed25519 host key: the standard Base64 of its public key blob.
  std::string host_key;
  /// "127.0.0.1:PORT": what the tunnel's visitors reach.
  std::string target;
  /// The user name, which names the protocol.
  std::string user = "tcp";
  /// kxd's address, as ssh reaches it.
  std::string host = "127.0.0.1";
  /// More options, placed before the destination (e.g. {"-c", "aes128-gcm@openssh.com"}).
  std::vector<std::string> options{};
};

/// What starts ssh: its arguments (argv[0] the program) and the variables to add to its
/// environment.
struct SshCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

/// Writes a known_hosts file that pins kxd's host key and an askpass helper into the tunnel's
/// directory, and returns the command that signs in with a password only and ends when the
/// forwarding is refused. `code` reaches ssh through the helper and the environment only,
/// never through a file or the command line. Empty argv when a file could not be written.
SshCommand SshRemoteForward(const SshTunnel& tunnel, const std::string& code);

}  // namespace kx::testing
