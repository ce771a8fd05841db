/*
 * Turns kxd's command line into one Command value, or a failure whose message is ready to print.
 * ParseCommand looks at the first argument: "code" leads through parseCode to the parser of one
 * code command, anything else to parseServe. Each of these parsers builds a FlagSet whose
 * functions write into a local command, runs read over the arguments, and then looks at the
 * outcome in a fixed order: failure, help, missing arguments. Flags that stand for settings are
 * checked here but not applied; they leave as pairs of key and text in ServeOptions.
 */
#include "service/options.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/flags.h"
#include "service/http_names.h"

namespace kx::service {
namespace {

// The flags and defaults in this text are written by hand, not taken from SettingKeys or the
// command structs, so a change there must be repeated here. The text starts right after the
// opening parenthesis, which keeps an empty line from being printed first.
constexpr std::string_view kUsage =
    R"(kxd: the reference kx tunnel service

Usage:
  kxd [--config PATH] [--check-config] [--http HOST:PORT] [--ssh HOST:PORT]
      [--public-host HOST] [--host-key PATH] [--codes PATH]
      [--tls-cert PATH --tls-key PATH] [--anonymous=true|false]
      [--anonymous-ports FIRST-LAST] [--proxy-protocol CIDR[,CIDR...]]
      [--metrics HOST:PORT]
  kxd code new <http|tcp|udp> [--codes PATH] [--code-ports FIRST-LAST]
  kxd code list [--codes PATH]
  kxd code pause|resume|revoke <hash prefix> [--codes PATH]
  kxd --help

Serving:
  --config PATH        settings file (TOML): every endpoint, limit, time and share as a
                       key (see docs/kxd.md and /usr/share/doc/kxd/kxd.toml); the flags
                       below win over it
  --check-config       print every setting in force, with where it came from (default,
                       file or flag), and exit: 0 when valid, 2 otherwise
  --example-config     print a settings file with every key at its default, and exit
  --http HOST:PORT     metadata endpoint (GET /api/connection); default 127.0.0.1:8080
  --ssh HOST:PORT      SSH endpoint that kx connects to; default 127.0.0.1:2222.
                       Tunnels' public ports listen on the same HOST.
  --public-host HOST   host name that visitors use, reported to kx; default 127.0.0.1
  --host-key PATH      Ed25519 host key, created (mode 0600) when missing; default kxd_host_key
  --codes PATH         codes file; default kxd_codes
  --tls-cert PATH      PEM certificate chain: serve metadata over HTTPS (needs --tls-key)
  --tls-key PATH       PEM private key of the certificate
  --anonymous=BOOL     allow tunnels without a code on a free port; default true
  --anonymous-ports FIRST-LAST
                       anonymous tunnels take a free port of this range that no code
                       holds; default 25000-29999
  --proxy-protocol CIDR[,CIDR...]
                       connections from these networks (a load balancer's addresses)
                       begin with a PROXY protocol header, version 1 or 2, and count
                       as the client it names; without one they are closed. For the
                       SSH and metadata endpoints and every tunnel's TCP port
  --metrics HOST:PORT  serve GET /metrics (Prometheus text format) and GET /healthz
                       over plain HTTP, for a private address; default off
  Port 0 picks a free port. Once listening, kxd prints "metadata: <origin>" and
  "ssh: <host:port>" (and "metrics: <host:port>"), then one line per tunnel
  attached or detached. SIGHUP reads the settings file, certificate and key again
  (tunnels stay up); SIGINT or SIGTERM stops kxd.

Codes:
  kxd code new <http|tcp|udp> [--codes PATH] [--code-ports FIRST-LAST] [--name NAME]
                       makes a tunnel code with its own permanent public port (free
                       now, from --code-ports, default 20000-24999), adds its hash to
                       the codes file and prints the code once. Give it to kx with
                       --code or KX_CODE. An http code may have a permanent
                       --name (a-z, 0-9 and '-', 1 to 63, unique), served as
                       https://NAME.DOMAIN when kxd has an http_domain.
  kxd code list [--codes PATH]
                       one line per code: the start of its hash (enough to tell it
                       apart, at least 12 hex digits), protocol, port, state, name. The
                       file holds no code, only their hashes.
  kxd code pause|resume|revoke <hash prefix> [--codes PATH]
                       pauses, resumes or revokes (removes) the code whose hash
                       begins with the prefix (4 hex digits or more, one code
                       only). A tunnel attached with a paused or revoked code is
                       closed within 20 s. kxd reads the file at every sign-in:
                       no restart.
  Keep both port ranges apart and outside the kernel's ephemeral range (Linux:
  /proc/sys/net/ipv4/ip_local_port_range).

On the internet:
  kx insists on HTTPS for a server that is not on the loopback interface, so run e.g.
    kxd --http 0.0.0.0:443 --tls-cert cert.pem --tls-key key.pem \
        --ssh 0.0.0.0:2222 --public-host tunnel.example.org --anonymous=false
  and open the metadata port, the SSH port and every code's public port in the firewall.
  See docs/kxd.md.
)";

// kxd's messages for the flag parser's failures.
std::string wording(const FlagSet::Problem& problem) {
  using Kind = FlagSet::Problem::Kind;
  // The first two kinds quote the whole argument, since it may hold no usable flag name. The
  // others print the name after a single dash, however many dashes were typed.
  switch (problem.kind) {
    case Kind::kBadSyntax:
    case Kind::kUndefined:
      return "unknown flag: " + std::string(problem.arg);
    case Kind::kMissingValue:
      return "flag needs a value: -" + std::string(problem.name);
    case Kind::kBadBoolean:
      return "invalid boolean value \"" + std::string(problem.value) + "\" for -" +
             std::string(problem.name);
    // The refusal comes from the flag's own function and is passed on unchanged, so that function
    // has to word a complete message, with the flag's name if the reader needs it.
    case Kind::kBadValue:
      return problem.refusal->message();
  }
  // Reached only by a kind that the switch does not list.
  return "";
}

// A function flag that stores its value in `field`.
std::function<Result<void>(std::string_view)> into(std::string& field) {
  // The function keeps a reference, so `field` must live until the parse is over; the callers pass
  // members of a command declared before the FlagSet. Each call overwrites the field, so the last
  // of several values stays.
  return [&field](std::string_view value) -> Result<void> {
    field = value;
    return {};
  };
}

// A function flag that stores the port range it names in `field`.
std::function<Result<void>(std::string_view)> into(PortRange& field) {
  return [&field](std::string_view value) -> Result<void> {
    // Parsed into a local first, so a malformed range leaves the field's default as it was.
    Result<PortRange> range = ParsePortRange(value);
    if (!range) return std::unexpected(std::move(range.error()));
    field = *range;
    return {};
  };
}

// Used for the word right after "kxd code", which no FlagSet reads; elsewhere read recognises a
// request for help.
bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-help" || arg == "help";
}

// Help is an outcome of its own and not a failure, so callers can answer it before they complain
// of a missing argument: "kxd code new --help" names no protocol and still gets the help.
enum class Read { kDone, kHelp };

// Reads `args` with `flags`, whose flags may stand before, between and after the positional
// arguments, in one pass from left to right: each positional argument goes to `positional` as
// it comes ("--" is one of them), and "help" in its place, like a help flag, asks for help.
// The first failure ends the reading.
Result<Read> read(FlagSet& flags, std::span<const std::string> args,
                  const std::function<Result<void>(const std::string&)>& positional) {
  // For "tcp --codes x" the first round takes 0 flags and hands "tcp" to `positional`; the second
  // takes 2 arguments and leaves nothing. A round that does not return or break drops its
  // positional argument, so the loop ends even when no flag is taken.
  while (!args.empty()) {
    Result<std::size_t> taken = flags.ParseLeading(args);
    if (!taken) {
      // The flag parser reports a help flag through its error, so this has to be told apart before
      // the error is returned.
      if (IsHelpRequest(taken.error())) return Read::kHelp;
      return std::unexpected(std::move(taken.error()));
    }
    args = args.subspan(*taken);
    if (args.empty()) break;
    if (args.front() == "help") return Read::kHelp;
    if (Result<void> used = positional(args.front()); !used) {
      return std::unexpected(std::move(used.error()));
    }
    args = args.subspan(1);
  }
  return Read::kDone;
}

Result<Command> parseNewCode(std::span<const std::string> args) {
  NewCodeCommand command;
  std::optional<Protocol> protocol;
  FlagSet flags(nullptr, nullptr, wording);
  flags.AddFunc("codes", "codes file", into(command.codes));
  flags.AddFunc("code-ports", "range of the new code's port", into(command.ports));
  flags.AddFunc("name", "an http code's permanent name", into(command.name));
  Result<Read> done = read(flags, args, [&protocol](const std::string& arg) -> Result<void> {
    // An engaged `protocol` means that one was already given, so a second positional argument is
    // refused, even if it repeats the first.
    if (protocol) return Fail("unexpected argument: " + arg);
    protocol = ParseProtocol(arg);
    if (!protocol) return Fail("protocol must be http, tcp or udp");
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Read::kHelp) return HelpCommand{};
  if (!protocol) return Fail("usage: kxd code new <http|tcp|udp> [--codes PATH]");
  command.protocol = *protocol;
  // Checked only after the whole parse, because --name may stand before the protocol, as in
  // "--name shop http". An empty name counts as none, so --name with an empty value passes for any
  // protocol.
  if (!command.name.empty()) {
    if (command.protocol != Protocol::kHttp) return Fail("--name: only an http code has a name");
    if (auto valid = CheckName(command.name); !valid) {
      return Fail("--name: " + valid.error().message());
    }
  }
  return command;
}

// The flag of a settings key: its name with '-' for '_'.
std::string flagName(std::string_view key) {
  // For example, "public_host" becomes "public-host".
  std::string flag(key);
  std::replace(flag.begin(), flag.end(), '_', '-');
  return flag;
}

// Whether the boolean flag `name` stands among `args`, which hold flags alone up to "--".
bool given(std::span<const std::string> args, const std::string& name) {
  // FlagSet's Bool gives a value whether or not the flag was typed, so the arguments are searched
  // again to tell the two apart.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    std::string_view text = arg;
    // The longer prefix has to be tried first, since an argument with two dashes also starts with
    // one.
    if (text.starts_with("--")) {
      text.remove_prefix(2);
    } else if (text.starts_with("-")) {
      text.remove_prefix(1);
    } else {
      continue;
    }
    // A name must be followed by the end or by "=". For "anonymous", "--anonymous=false" leaves
    // "=false" and matches, while "--anonymous-ports" leaves "-ports" and does not.
    if (text == name || (text.starts_with(name) && text.substr(name.size()).starts_with("="))) {
      return true;
    }
  }
  return false;
}

Result<Command> parseListCodes(std::span<const std::string> args) {
  ListCodesCommand command;
  FlagSet flags(nullptr, nullptr, wording);
  flags.AddFunc("codes", "codes file", into(command.codes));
  Result<Read> done = read(flags, args, [](const std::string& arg) -> Result<void> {
    return Fail("unexpected argument: " + arg);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Read::kHelp) return HelpCommand{};
  return command;
}

Result<Command> parseChangeCode(CodeChange change, std::span<const std::string> args) {
  ChangeCodeCommand command;
  command.change = change;
  const std::string usage =
      "usage: kxd code " + std::string(CodeChangeName(change)) + " <hash prefix> [--codes PATH]";
  std::optional<std::string> prefix;
  FlagSet flags(nullptr, nullptr, wording);
  flags.AddFunc("codes", "codes file", into(command.codes));
  Result<Read> done = read(flags, args, [&prefix](const std::string& arg) -> Result<void> {
    // Never echoed: a code pasted here in error is a credential.
    if (prefix) return Fail("one hash prefix, no more arguments");
    // Only the form is checked here; finding the code that the prefix belongs to is left to
    // whoever carries out the command.
    if (!IsHashPrefix(arg)) {
      return Fail("a hash prefix is 4 to 64 hex digits of a code's hash (see kxd code list)");
    }
    prefix = arg;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Read::kHelp) return HelpCommand{};
  // Tested after help, so that "kxd code pause --help" needs no prefix.
  if (!prefix) return Fail(usage);
  command.prefix = *prefix;
  return command;
}

// `kxd code <command> ...`: `args` after "code".
Result<Command> parseCode(std::span<const std::string> args) {
  if (args.empty()) return Fail("usage: kxd code <new|list|pause|resume|revoke> ...");
  if (isHelp(args[0])) return HelpCommand{};
  const std::string& name = args[0];
  const auto rest = args.subspan(1);
  if (name == "new") return parseNewCode(rest);
  if (name == "list") return parseListCodes(rest);
  // The words are compared with CodeChangeName, which also supplies the one in the usage message,
  // so the two cannot drift apart.
  for (CodeChange change : {CodeChange::kPause, CodeChange::kResume, CodeChange::kRevoke}) {
    if (name == CodeChangeName(change)) return parseChangeCode(change, rest);
  }
  return Fail("unknown code command: " + name);
}

Result<Command> parseServe(std::span<const std::string> args) {
  ServeOptions options;
  FlagSet flags(nullptr, nullptr, wording);
  flags.AddFunc("config", "settings file", into(options.config));
  flags.AddBool("check-config", false, "print the effective settings and exit");
  flags.AddBool("example-config", false, "print the example settings file and exit");
  // Every settings key that is also a flag; a boolean one is read once the parse is done.
  std::vector<const SettingKey*> booleans;
  // The pointers in `booleans` and the references in the flag functions refer to the entries of
  // this table, so the entries must stay in place until the function returns.
  for (const SettingKey& key : SettingKeys()) {
    // A key without a flag can be set in the settings file alone.
    if (!key.flag) continue;
    if (key.unit == SettingUnit::kBool) {
      // The default comes from a fresh Settings. It never reaches `options.settings` by itself,
      // because a boolean that was not typed is skipped below.
      flags.AddBool(flagName(key.name), key.get(Settings{}).truth, std::string(key.help));
      booleans.push_back(&key);
      continue;
    }
    flags.AddFunc(flagName(key.name), std::string(key.help),
                  [&options, &key](std::string_view value) -> Result<void> {
                    // Checked as it is read, before later arguments.
                    if (auto valid = CheckSettingText(key, value); !valid) {
                      return Fail("--" + flagName(key.name) + ": " + valid.error().message());
                    }
                    // Both parts are copied, so the options do not depend on the arguments'
                    // storage. A flag given twice adds two entries in the order typed.
                    options.settings.emplace_back(std::string(key.name), std::string(value));
                    return {};
                  });
  }
  Result<Read> done = read(flags, args, [](const std::string& arg) -> Result<void> {
    return Fail("unexpected argument: " + arg);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Read::kHelp) return HelpCommand{};
  options.check_config = flags.Bool("check-config");
  options.example_config = flags.Bool("example-config");
  // Only booleans that were typed are recorded. Flags win over the settings file, so recording a
  // default as well would let it override the file: with "anonymous" false in the file and no
  // flag, an entry "true" would turn it on again. These entries follow those of the other flags,
  // one per key, holding the value that the parse ended with.
  for (const SettingKey* key : booleans) {
    const std::string flag = flagName(key->name);
    if (given(args, flag)) {
      options.settings.emplace_back(std::string(key->name), flags.Bool(flag) ? "true" : "false");
    }
  }
  return options;
}

}  // namespace

std::string_view Usage() { return kUsage; }

Result<Command> ParseCommand(std::span<const std::string_view> args) {
  // The parsers take a span of std::string, so the views are copied first. `texts` has to live
  // until they return, and the commands keep strings of their own.
  const std::vector<std::string> texts(args.begin(), args.end());
  const std::span<const std::string> rest(texts);
  // `args` must not include the program's name, since its first element is compared with "code".
  // No arguments at all means serving with nothing overridden. "code" counts only in first place:
  // after a flag, as in "--check-config code list", it reaches parseServe and is refused as an
  // unexpected argument.
  if (rest.empty() || rest[0] != "code") return parseServe(rest);
  return parseCode(rest.subspan(1));
}

}  // namespace kx::service
