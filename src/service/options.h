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
#include "service/settings.h"

namespace kx::service {

/// What `kxd` serves with, as given on its command line: the settings file and the flags that
/// set a key of it (settings.h), which win over the file.
struct ServeOptions {
  std::string config;           ///< --config PATH; empty: no file, the defaults
  bool check_config = false;    ///< --check-config: print the effective settings and exit
  bool example_config = false;  ///< --example-config: print the example settings file and exit
  std::vector<SettingFlag> settings;  ///< each flag that sets a key: the key and the value

  friend bool operator==(const ServeOptions&, const ServeOptions&) = default;
};

/// `kxd code new <protocol> [--codes PATH] [--code-ports FIRST-LAST] [--name NAME]`.
struct NewCodeCommand {
  Protocol protocol = Protocol::kTcp;
  std::string codes = "kxd_codes";
  PortRange ports = kDefaultCodePorts;
  std::string name = {};  ///< an http code's permanent name; empty: none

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
