/*
 * Declares the flags with their defaults, parses the arguments, then moves the values and the two
 * positionals into one record that client::Validate checks last. A malformed flag or a wrong
 * positional count is therefore reported before a bad target or code. A failed validation only
 * returns its error; it writes neither a message nor the usage text.
 */
#include "cli/options.h"

#include <utility>
#include <vector>

#include "platform/environment.h"

namespace kx::cli {

Result<Options> Parse(std::span<const std::string> args, const FlagSet::Writer& error_output) {
  const auto usage = [&error_output] {
    if (error_output) error_output(kUsage);
  };
  FlagSet flags(error_output, usage);
  flags.AddString("server", std::string(kDefaultServer), "Tunnel service HTTPS origin");
  // The variable is only a default: "--code=" on the command line replaces it with an empty code.
  flags.AddString("code", platform::GetEnvironment(kCodeVariable).value_or(""),
                  "Tunnel code; omit for anonymous access");
  flags.AddBool("background", false, "Detach after the tunnel connects");
  flags.AddString("log", "", "Background log file (contains no credentials)");

  Result<std::vector<std::string>> positional = flags.Parse(args);
  if (!positional) return std::unexpected(std::move(positional.error()));
  if (positional->size() != 2) {
    usage();
    return Fail("a protocol and local target are required");
  }

  Options options;
  options.config.Server = flags.String("server");
  // The emptiness test keeps back() defined when the text is nothing but slashes.
  while (!options.config.Server.empty() && options.config.Server.back() == '/') {
    options.config.Server.pop_back();
  }
  options.config.Code = flags.String("code");
  options.config.Protocol = std::move((*positional)[0]);
  options.config.Target = std::move((*positional)[1]);
  options.background = flags.Bool("background");
  options.log = flags.String("log");

  if (Result<void> valid = client::Validate(options.config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return options;
}

}  // namespace kx::cli
