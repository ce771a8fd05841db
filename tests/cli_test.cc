// End-to-end tests of the kx program: each case runs the built binary with an argument list and
// an environment and checks its standard output, standard error and exit status exactly.
//
// The same table runs against kx.exe under Wine: KX_TEST_PROGRAM then names the program and
// KX_TEST_EMULATOR the program that runs it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx_version.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kUsage[] =
    "Usage: kx [--code CODE] [--background] [--log PATH] [--server URL] <http|tcp|udp> "
    "<host:port>\n"
    "\n"
    "Empty code = anonymous. A tunnel code selects its permanent address.\n"
    "The client reconnects while running; credentials are kept only in memory.\n";

constexpr char kRequired[] = "a protocol and local target are required\n";
constexpr char kProtocol[] = "protocol must be http, tcp, or udp\n";
constexpr char kTargetForm[] = "target must be host:port, for example localhost:3000\n";
constexpr char kInvalidTarget[] = "invalid target\n";
constexpr char kInvalidCode[] = "invalid tunnel code\n";
constexpr char kServer[] = "server must be an HTTPS origin; HTTP is allowed only on loopback\n";
constexpr char kLocalService[] = "local service unavailable; check the target host and port\n";

using kx::testing::Fd;
using kx::testing::Program;

// True when the program under test is kx.exe, run under Wine.
bool windowsProgram() { return kx::testing::KxIsWindowsProgram(); }

// A well-formed tunnel code, made here so that no code-like text stands in the source.
std::string testCode() { return "kxc_" + std::string(43, 'A'); }

// A TCP socket on 127.0.0.1 with a port chosen by the system; `backlog` < 0 leaves it unlistened.
Fd loopbackSocket(int backlog, int* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_GE(fd.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  *port = ntohs(address.sin_port);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

// A loopback port with nothing listening: bound by the system and held, never listened on, so
// connections to it are refused. A port released at once could be bound again by a test
// running beside this one, which would then accept kx's connection.
class ClosedPort {
 public:
  ClosedPort() : socket_(loopbackSocket(-1, &port_)) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  Fd socket_;
};

// kx with `args` and `env` set in its environment, its output and error on pipes or, with
// `terminal`, standard input, output and error on one new pseudo-terminal read as the output.
Program startKx(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                bool terminal = false) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return Program(Program::KxCommand(args), {.extra_env = entries, .terminal = terminal});
}

std::string describe(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  // Names only: a variable's value may be a tunnel code.
  std::ostringstream text;
  text << "kx";
  for (const std::string& arg : args) text << " [" << arg << "]";
  for (const auto& entry : env) text << " with " << entry.first;
  return text.str();
}

struct CliCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string out;
  std::string err;
  int status;
};

// Expected standard error of a flag parser failure.
std::string parserError(const std::string& message) {
  return message + "\n" + kUsage + message + "\n";
}

void runCases(const std::vector<CliCase>& cases) {
  for (const CliCase& c : cases) {
    SCOPED_TRACE(describe(c.args, c.env));
    const Program::Finished outcome = startKx(c.args, c.env).Finish();
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST(CliTest, UsageVersionAndParserMessages) {
  runCases({
      {{}, {}, "", std::string(kUsage) + kRequired, 1},
      {{"version"}, {}, KX_VERSION_STRING "\n", "", 0},
      {{"version", "x"}, {}, "", kProtocol, 1},
      {{"Version"}, {}, "", std::string(kUsage) + kRequired, 1},
      {{"--version"}, {}, "", parserError("flag provided but not defined: -version"), 1},
      {{"-h"}, {}, "", kUsage, 0},
      {{"--help"}, {}, "", kUsage, 0},
      {{"-help", "tcp", "localhost:80"}, {}, "", kUsage, 0},
      {{"--nope=1", "tcp", "localhost:80"},
       {},
       "",
       parserError("flag provided but not defined: -nope"),
       1},
      {{"-code"}, {}, "", parserError("flag needs an argument: -code"), 1},
      {{"--server"}, {}, "", parserError("flag needs an argument: -server"), 1},
      {{"---x", "tcp", "localhost:80"}, {}, "", parserError("bad flag syntax: ---x"), 1},
      {{"-=x"}, {}, "", parserError("bad flag syntax: -=x"), 1},
      {{"--background=maybe", "tcp", "localhost:80"},
       {},
       "",
       parserError(R"(invalid boolean value "maybe" for -background: parse error)"),
       1},
      {{"-background=\t"},
       {},
       "",
       parserError(R"(invalid boolean value "\t" for -background: parse error)"),
       1},
      // A flag after the positional arguments is a third positional argument.
      {{"tcp", "localhost:80", "--background"}, {}, "", std::string(kUsage) + kRequired, 1},
      {{"tcp"}, {}, "", std::string(kUsage) + kRequired, 1},
      // Arguments beyond ASCII reach the parser and its messages unchanged.
      {{"--флаг", "tcp", "localhost:80"},
       {},
       "",
       parserError("flag provided but not defined: -флаг"),
       1},
      {{"--код=ключ", "tcp", "localhost:80"},
       {},
       "",
       parserError("flag provided but not defined: -код"),
       1},
  });
}

// Drops what a terminal adds to the program's text: carriage returns and escape sequences.
std::string terminalText(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') continue;
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // A control sequence ends with its first byte in the range '@' to '~'.
      i += 2;
      while (i < raw.size() && (raw[i] < '@' || raw[i] > '~')) ++i;
      continue;
    }
    text += raw[i];
  }
  return text;
}

TEST(CliTest, NonAsciiFlagOnATerminal) {
  const std::string message = "flag provided but not defined: -флаг\n";
  Program kx = startKx({"--флаг", "tcp", "localhost:80"}, {}, /*terminal=*/true);
  const Program::Finished outcome = kx.Finish();
  const std::string text = terminalText(outcome.out);
  // The message, the usage text (a terminal may wrap its long line) and the message again.
  EXPECT_TRUE(text.starts_with(message)) << text;
  EXPECT_TRUE(text.ends_with(message)) << text;
  EXPECT_EQ(outcome.status, 1);
}

TEST(CliTest, ChecksInTheirOrder) {
  const ClosedPort closed_port, closed_origin;
  const std::string closed = closed_port.Address();
  const std::string loopback_origin = "http://" + closed_origin.Address();
  runCases({
      // The protocol comes first, even with a malformed target and code.
      {{"--code", "bad", "TCP", "nocolon"}, {}, "", kProtocol, 1},
      {{"tcp", "nocolon"}, {}, "", kTargetForm, 1},
      {{"udp", ":80"}, {}, "", kTargetForm, 1},
      {{"http", "::1:80"}, {}, "", kTargetForm, 1},
      {{"--code", "bad", "tcp", "localhost:0"}, {}, "", kInvalidTarget, 1},
      {{"tcp", "localhost:65536"}, {}, "", kInvalidTarget, 1},
      {{"tcp", "localhost:http"}, {}, "", kInvalidTarget, 1},
      {{"tcp", "local host:80"}, {}, "", kInvalidTarget, 1},
      // The code comes before the server.
      {{"--server", "http://example.com", "--code", "bad", "tcp", "localhost:80"},
       {},
       "",
       kInvalidCode,
       1},
      {{"--server", "http://example.com", "tcp", "localhost:80"}, {}, "", kServer, 1},
      {{"--server", "http://LOCALHOST:8080", "tcp", "localhost:80"}, {}, "", kServer, 1},
      // Trailing slashes are removed, a path is kept and refused.
      {{"--server", "https://example.com/path/", "tcp", "localhost:80"}, {}, "", kServer, 1},
      {{"--server", "", "tcp", "localhost:80"}, {}, "", kServer, 1},
      // Accepted records reach the local-target check, which fails on a closed port.
      {{"tcp", closed}, {}, "", kLocalService, 1},
      {{"--server", loopback_origin, "http", closed}, {}, "", kLocalService, 1},
      {{"--server", "https://example.com///", "tcp", closed}, {}, "", kLocalService, 1},
      {{"--server=http://[::1]:8080/", "-log", "kx.log", "tcp", closed}, {}, "", kLocalService, 1},
  });
}

TEST(CliTest, FlagSyntaxAndTheCodeVariable) {
  const ClosedPort closed_port;
  const std::string closed = closed_port.Address();
  runCases({
      // "--" is dropped and ends the flags; a lone "-" is positional.
      {{"--", "tcp", closed}, {}, "", kLocalService, 1},
      {{"--", "--code", "tcp"}, {}, "", kProtocol, 1},
      {{"-", "tcp"}, {}, "", kProtocol, 1},
      // A string flag takes the next argument whatever it looks like.
      {{"--code", "--server", "tcp", closed}, {}, "", kInvalidCode, 1},
      // The last value wins.
      {{"--code", "bad", "--code=", "tcp", closed}, {}, "", kLocalService, 1},
      {{"--code=", "-code", "bad", "tcp", closed}, {}, "", kInvalidCode, 1},
      {{"--background=true", "-background=0", "tcp", closed}, {}, "", kLocalService, 1},
      // KX_CODE is the default of --code; the flag wins, also when empty.
      {{"tcp", closed}, {{"KX_CODE", "bad"}}, "", kInvalidCode, 1},
      {{"--code=", "tcp", closed}, {{"KX_CODE", "bad"}}, "", kLocalService, 1},
      {{"tcp", closed}, {{"KX_CODE", testCode()}}, "", kLocalService, 1},
      {{"--code", "bad", "tcp", closed}, {{"KX_CODE", testCode()}}, "", kInvalidCode, 1},
      // Variable names follow the system: Windows ignores their letter case, POSIX does not.
      {{"tcp", closed},
       {{"kx_code", "bad"}},
       "",
       windowsProgram() ? kInvalidCode : kLocalService,
       1},
      {{"tcp", closed},
       {{"Kx_Code", "bad"}},
       "",
       windowsProgram() ? kInvalidCode : kLocalService,
       1},
      // The child markers alone do not change the foreground's checks.
      {{"tcp", closed},
       {{"KX_BACKGROUND_CHILD", "1"}, {"KX_BACKGROUND_LOG", ""}},
       "",
       kLocalService,
       1},
  });
}

// Reads /proc/net/tcp for a connection to 127.0.0.1:`port` in state SYN-SENT.
bool synSentTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "02") return true;
  }
  return false;
}

TEST(CliTest, SignalDuringTheLocalTargetCheckFailsThatCheck) {
  // Wine delivers SIGINT to a Windows program as the console's Ctrl-C; SIGTERM has no console
  // event to become.
  std::vector<int> signals = {SIGINT};
  if (!windowsProgram()) signals.push_back(SIGTERM);
  for (const int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    // A listener whose accept queue is full drops new handshakes, so the check's dial stays
    // pending until the signal ends it.
    int port = 0;
    Fd listener = loopbackSocket(0, &port);
    Fd filler(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    Program kx = startKx({"tcp", "127.0.0.1:" + std::to_string(port)}, {});
    // The dial starts only after the signal binding is in place; wait for its handshake.
    while (!synSentTo(port)) {
      ASSERT_FALSE(kx.Ended()) << kx.Finish().err;
      std::this_thread::yield();
    }
    ASSERT_EQ(::kill(kx.pid(), signal_number), 0);
    const Program::Finished outcome = kx.Finish();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kLocalService);
    EXPECT_EQ(outcome.status, 1);
  }
}

// KX_HTTPS_TRANSFER_FD marks the short-lived process that makes kx's HTTPS request, but only
// together with the socket pair that its parent made: the variable with anything else as
// descriptor 3 (set by hand, or inherited into a service's environment, where a kx that ended at
// once with status 0 would not be restarted) changes nothing, and kx runs as it is.
TEST(CliTest, TheTransferVariableWithoutItsSocketChangesNothing) {
  kx::testing::TempDir dir;
  const std::string request_file = dir.File("request");
  std::ofstream(request_file) << "20000\n16384\nhttp://" << ClosedPort().Address() << "/";
  int datagrams[2] = {-1, -1};
  int streams[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streams), 0);
  // The other ends go at once: a kx that took one of these for its request reads no further.
  ::close(datagrams[0]);
  ::close(streams[0]);
  const Fd datagram_end(datagrams[1]);
  const Fd stream_end(streams[1]);
  const Fd file(::open(request_file.c_str(), O_RDONLY | O_CLOEXEC));
  const Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct Case {
    std::string name;
    int descriptor;
    bool through_shell;  // kx's parent is a shell, not the maker of the descriptor
  };
  std::vector<Case> cases = {{"no descriptor 3", -1, false}};
  if (!windowsProgram()) {
    cases.insert(cases.end(),
                 {
                     {"a file that holds a request", file.get(), false},
                     {"a TCP socket", tcp.get(), false},
                     {"a datagram socket pair of the parent", datagram_end.get(), false},
                     {"a stream socket pair of another process", stream_end.get(), true},
                 });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = Program::KxCommand({"version"});
    if (c.through_shell)
      command.insert(command.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"});
    Program kx(command, {.extra_env = {"KX_HTTPS_TRANSFER_FD=3"}, .descriptor_3 = c.descriptor});
    const Program::Finished outcome = kx.Finish();
    EXPECT_EQ(outcome.out, KX_VERSION_STRING "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

}  // namespace
