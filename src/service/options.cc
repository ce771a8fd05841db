#include "service/options.h"

#include <optional>

namespace kx::service {
namespace {

constexpr std::string_view kUsage =
    R"(kxd: the reference kx tunnel service

Usage:
  kxd [--http HOST:PORT] [--ssh HOST:PORT] [--public-host HOST] [--host-key PATH]
      [--codes PATH] [--tls-cert PATH --tls-key PATH] [--anonymous=true|false]
      [--anonymous-ports FIRST-LAST]
  kxd code new <http|tcp|udp> [--codes PATH] [--code-ports FIRST-LAST]
  kxd --help

Serving:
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
  Port 0 picks a free port. Once listening, kxd prints "metadata: <origin>" and
  "ssh: <host:port>", then one line per tunnel attached or detached. SIGINT or
  SIGTERM stops it.

Codes:
  kxd code new <http|tcp|udp> [--codes PATH] [--code-ports FIRST-LAST]
                       makes a tunnel code with its own permanent public port (free
                       now, from --code-ports, default 20000-24999), adds its hash to
                       the codes file and prints the code once. Give it to kx with
                       --code or KX_CODE. To pause a code, change "active" to
                       "paused" on its line; kxd reads the file at every sign-in.
  Keep both port ranges apart and outside the kernel's ephemeral range (Linux:
  /proc/sys/net/ipv4/ip_local_port_range).

On the internet:
  kx insists on HTTPS for a server that is not on the loopback interface, so run e.g.
    kxd --http 0.0.0.0:443 --tls-cert cert.pem --tls-key key.pem \
        --ssh 0.0.0.0:2222 --public-host tunnel.example.org --anonymous=false
  and open the metadata port, the SSH port and every code's public port in the firewall.
  See docs/kxd.md.
)";

struct Flag {
  std::string_view name;
  std::optional<std::string_view> value;
};

// "--name=value", "--name", "-name": the flag's name and its inline value, if any.
std::optional<Flag> splitFlag(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  if (arg.empty()) return std::nullopt;
  Flag flag;
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) {
    flag.name = arg;
  } else {
    flag.name = arg.substr(0, equals);
    flag.value = arg.substr(equals + 1);
  }
  return flag;
}

class ArgReader {
 public:
  explicit ArgReader(std::span<const std::string_view> args) : args_(args) {}
  bool Done() const { return next_ >= args_.size(); }
  std::string_view Next() { return args_[next_++]; }
  // The flag's value: inline after "=", else the next argument.
  Result<std::string> Value(const Flag& flag) {
    if (flag.value) return std::string(*flag.value);
    if (Done()) return Fail("flag needs a value: -" + std::string(flag.name));
    return std::string(Next());
  }

 private:
  std::span<const std::string_view> args_;
  std::size_t next_ = 0;
};

Result<bool> parseBool(const Flag& flag) {
  if (!flag.value || *flag.value == "true" || *flag.value == "1") return true;
  if (*flag.value == "false" || *flag.value == "0") return false;
  return Fail("invalid boolean value \"" + std::string(*flag.value) + "\" for -" +
              std::string(flag.name));
}

bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-help" || arg == "help";
}

Result<Command> parseNewCode(ArgReader& reader) {
  NewCodeCommand command;
  std::optional<Protocol> protocol;
  while (!reader.Done()) {
    const std::string_view arg = reader.Next();
    if (isHelp(arg)) return HelpCommand{};
    if (auto flag = splitFlag(arg)) {
      auto value = reader.Value(*flag);
      if (!value) return std::unexpected(value.error());
      if (flag->name == "codes") {
        command.codes = *value;
      } else if (flag->name == "code-ports") {
        auto ports = ParsePortRange(*value);
        if (!ports) return std::unexpected(ports.error());
        command.ports = *ports;
      } else {
        return Fail("unknown flag: " + std::string(arg));
      }
      continue;
    }
    if (protocol) return Fail("unexpected argument: " + std::string(arg));
    protocol = ParseProtocol(arg);
    if (!protocol) return Fail("protocol must be http, tcp or udp");
  }
  if (!protocol) return Fail("usage: kxd code new <http|tcp|udp> [--codes PATH]");
  command.protocol = *protocol;
  return command;
}

}  // namespace

std::string_view Usage() { return kUsage; }

Result<Command> ParseCommand(std::span<const std::string_view> args) {
  ArgReader reader(args);
  if (!args.empty() && args[0] == "code") {
    reader.Next();
    if (reader.Done()) return Fail("usage: kxd code new <http|tcp|udp> [--codes PATH]");
    const std::string_view sub = reader.Next();
    if (isHelp(sub)) return HelpCommand{};
    if (sub != "new") return Fail("unknown code command: " + std::string(sub));
    return parseNewCode(reader);
  }

  ServeOptions options;
  while (!reader.Done()) {
    const std::string_view arg = reader.Next();
    if (isHelp(arg)) return HelpCommand{};
    const auto flag = splitFlag(arg);
    if (!flag) return Fail("unexpected argument: " + std::string(arg));
    if (flag->name == "anonymous") {
      auto value = parseBool(*flag);
      if (!value) return std::unexpected(value.error());
      options.anonymous = *value;
      continue;
    }
    if (flag->name == "anonymous-ports") {
      auto value = reader.Value(*flag);
      if (!value) return std::unexpected(value.error());
      auto ports = ParsePortRange(*value);
      if (!ports) return std::unexpected(ports.error());
      options.anonymous_ports = *ports;
      continue;
    }
    std::string* target = nullptr;
    if (flag->name == "http") target = &options.http;
    if (flag->name == "ssh") target = &options.ssh;
    if (flag->name == "public-host") target = &options.public_host;
    if (flag->name == "host-key") target = &options.host_key;
    if (flag->name == "codes") target = &options.codes;
    if (flag->name == "tls-cert") target = &options.tls_cert;
    if (flag->name == "tls-key") target = &options.tls_key;
    if (target == nullptr) return Fail("unknown flag: " + std::string(arg));
    auto value = reader.Value(*flag);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  return options;
}

}  // namespace kx::service
