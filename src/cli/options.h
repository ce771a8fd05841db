#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "client/config.h"
#include "kx_version.h"

namespace kx::cli {

/// The program's version text: the project version of CMakeLists.txt.
inline constexpr std::string_view kVersion = KX_VERSION_STRING;

/// The tunnel service used when --server is not given.
inline constexpr std::string_view kDefaultServer = "https://tunnel.kxtunnel.dev";

/// The environment variable that gives --code its default.
inline constexpr std::string_view kCodeVariable = "KX_CODE";

/// The help and usage text, always written to standard error.
inline constexpr std::string_view kUsage =
    "Usage: kx [--code CODE] [--background] [--log PATH] [--server URL] <http|tcp|udp> "
    "<host:port>\n"
    "\n"
    "Empty code = anonymous. A tunnel code selects its permanent address.\n"
    "The client reconnects while running; credentials are kept only in memory.\n";

/// The parsed command line.
struct Options {
  client::Config config;    ///< has passed client::Validate
  bool background = false;  ///< --background: start a detached copy and return
  std::string log;          ///< --log; empty means the default location of the background log
};

/// Parses the arguments after the program name: the flags server, code, background and log, then
/// exactly two positional arguments, protocol and target. The default of --code is read from
/// KX_CODE now. Every trailing "/" is removed from the server. Writes the parser's messages and
/// the usage text through `error_output`; a help request returns an error of kind kHelpRequested
/// (see base/flags.h). Otherwise returns the record, or the first failing check's error.
Result<Options> Parse(std::span<const std::string> args, const FlagSet::Writer& error_output);

}  // namespace kx::cli
