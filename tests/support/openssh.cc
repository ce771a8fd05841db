/*
 * Prepares one run of the OpenSSH client that opens a remote forwarding, without starting it. The
 * function first writes a known_hosts entry and an askpass script into the tunnel's directory,
 * then names both in the arguments and environment it returns. The password is absent from both
 * files: the script prints a variable that only the returned environment sets.
 */
#include "tests/support/openssh.h"

#include <fstream>

namespace kx::testing {

SshCommand SshRemoteForward(const SshTunnel& tunnel, const std::string& code) {
  namespace fs = std::filesystem;
  const fs::path known_hosts = tunnel.directory / "known_hosts";
  const fs::path askpass = tunnel.directory / "askpass";
  {
    std::ofstream known(known_hosts);
    known << "[" << tunnel.host << "]:" << tunnel.ssh_port << " ssh-ed25519 " << tunnel.host_key
          << "\n";
    std::ofstream helper(askpass);
    helper << "#!/bin/sh\nprintf '%s\\n' \"$KX_SSH_SECRET\"\n";
    // A file that could not be opened or written shows up here, and the caller gets an empty argv.
    if (!known.flush() || !helper.flush()) return {};
  }
  std::error_code ec;
  // ssh executes the helper, which a newly created file does not allow.
  fs::permissions(askpass, fs::perms::owner_all, ec);
  if (ec) return {};

  SshCommand command;
  command.argv = {tunnel.ssh,
                  "-F",
                  "/dev/null",
                  "-N",
                  "-T",
                  "-o",
                  "UserKnownHostsFile=" + known_hosts.string(),
                  "-o",
                  "GlobalKnownHostsFile=/dev/null",
                  "-o",
                  "StrictHostKeyChecking=yes",
                  "-o",
                  "PreferredAuthentications=password",
                  "-o",
                  "PubkeyAuthentication=no",
                  "-o",
                  "NumberOfPasswordPrompts=1",
                  "-o",
                  "ExitOnForwardFailure=yes",
                  "-p",
                  std::to_string(tunnel.ssh_port)};
  // ssh keeps the first value it obtains for an option, so those above win over a repeat in
  // tunnel.options.
  command.argv.insert(command.argv.end(), tunnel.options.begin(), tunnel.options.end());
  command.argv.insert(command.argv.end(),
                      {"-R", "0:" + tunnel.target, tunnel.user + "@" + tunnel.host});
  // ssh asks the helper even without a terminal or a display server.
  command.env = {"DISPLAY=:0", "SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force",
                 "KX_SSH_SECRET=" + code};
  return command;
}

}  // namespace kx::testing
