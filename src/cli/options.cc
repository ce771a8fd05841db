#include "cli/options.h"

#include <utility>
#include <vector>

#include "crypto/util.h"
#include "platform/environment.h"

namespace kx::cli {

Result<Options> Parse(std::span<const std::string> args, const FlagSet::Writer& error_output) {
  const auto usage = [&error_output] {
    if (error_output) error_output(kUsage);
  };
  Options options;
  // The code goes straight into the record, never into the flag set, and each value it replaces
  // is wiped first; a record that is not returned takes its code along.
  std::string& code = options.config.Code;
  struct WipeUnlessReturned {
    std::string& code;
    bool returned = false;
    ~WipeUnlessReturned() {
      if (!returned) crypto::Wipe(code);
    }
  } wipe{code};
  code = platform::GetEnvironment(kCodeVariable).value_or("");

  FlagSet flags(error_output, usage);
  flags.AddString("server", std::string(kDefaultServer), "Tunnel service HTTPS origin");
  flags.AddFunc("code", "Tunnel code; omit for anonymous access", [&code](std::string_view value) {
    crypto::Wipe(code);
    code.assign(value);
    return Result<void>{};
  });
  flags.AddBool("background", false, "Detach after the tunnel connects");
  flags.AddString("log", "", "Background log file (contains no credentials)");

  Result<std::vector<std::string>> positional = flags.Parse(args);
  if (!positional) return std::unexpected(std::move(positional.error()));
  if (positional->size() != 2) {
    usage();
    return Fail("a protocol and local target are required");
  }

  options.config.Server = flags.String("server");
  while (!options.config.Server.empty() && options.config.Server.back() == '/') {
    options.config.Server.pop_back();
  }
  options.config.Protocol = std::move((*positional)[0]);
  options.config.Target = std::move((*positional)[1]);
  options.background = flags.Bool("background");
  options.log = flags.String("log");

  if (Result<void> valid = client::Validate(options.config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  wipe.returned = true;
  return options;
}

}  // namespace kx::cli
