#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "service/codes.h"
#include "service/codes_edit.h"
#include "service/ports.h"
#include "service/proxy_header.h"

namespace kx::service {

/// What `kxd` serves with, as given on its command line (defaults as documented in Usage()).
struct ServeOptions {
  std::string http = "127.0.0.1:8080";  ///< metadata endpoint, host:port (port 0: any free)
  std::string ssh = "127.0.0.1:2222";   ///< SSH endpoint, host:port (port 0: any free)
  std::string public_host = "127.0.0.1";
  std::string host_key = "kxd_host_key";
  std::string codes = "kxd_codes";
  std::string tls_cert;
  std::string tls_key;
  bool anonymous = true;
  PortRange anonymous_ports = kDefaultAnonymousPorts;
  /// Peers whose connections begin with a PROXY protocol header (--proxy-protocol).
  std::vector<Network> proxy_protocol;
  std::string metrics;  ///< metrics endpoint, host:port (port 0: any free); empty: none

  friend bool operator==(const ServeOptions&, const ServeOptions&) = default;
};

/// `kxd code new <protocol> [--codes PATH] [--code-ports FIRST-LAST]`.
struct NewCodeCommand {
  Protocol protocol = Protocol::kTcp;
  std::string codes = "kxd_codes";
  PortRange ports = kDefaultCodePorts;

  friend bool operator==(const NewCodeCommand&, const NewCodeCommand&) = default;
};

/// `kxd code list [--codes PATH]`.
struct ListCodesCommand {
  std::string codes = "kxd_codes";

  friend bool operator==(const ListCodesCommand&, const ListCodesCommand&) = default;
};

/// `kxd code pause|resume|revoke <hash prefix> [--codes PATH]`.
struct ChangeCodeCommand {
  CodeChange change = CodeChange::kPause;
  std::string prefix;  ///< 4 to 64 hex digits (IsHashPrefix)
  std::string codes = "kxd_codes";

  friend bool operator==(const ChangeCodeCommand&, const ChangeCodeCommand&) = default;
};

/// `kxd --help` (or -h, or `kxd help`).
struct HelpCommand {
  friend bool operator==(const HelpCommand&, const HelpCommand&) = default;
};

using Command =
    std::variant<ServeOptions, NewCodeCommand, ListCodesCommand, ChangeCodeCommand, HelpCommand>;

/// Parses the arguments after the program name with FlagSet (base/flags.h): flags are
/// "--name value" or "--name=value" ("-name" works too) and may stand before, between or after
/// the positional arguments; "--anonymous" alone means true. The error text names the
/// offending argument and is meant for the user.
Result<Command> ParseCommand(std::span<const std::string_view> args);

/// The help text of `kxd`, ending with a line feed.
std::string_view Usage();

}  // namespace kx::service
