// End-to-end tests of the kx program: each case runs the built binary with an argument list and
// an environment and checks its standard output, standard error and exit status exactly.
//
// The same table runs against kx.exe under Wine: KX_TEST_PROGRAM then names the program and
// KX_TEST_EMULATOR the program that runs it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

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

// The program under test and the emulator that runs it (empty: run directly).
std::string testProgram() {
  const char* program = std::getenv("KX_TEST_PROGRAM");
  return program != nullptr ? program : KX_BINARY;
}
std::string testEmulator() {
  const char* emulator = std::getenv("KX_TEST_EMULATOR");
  return emulator != nullptr ? emulator : "";
}
// True when the program under test is kx.exe, run under Wine.
bool windowsProgram() { return !testEmulator().empty(); }

// A well-formed tunnel code, made here so that no code-like text stands in the source.
std::string testCode() { return "kxc_" + std::string(43, 'A'); }

// A socket descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

// A loopback port with nothing listening: bound by the system, then released.
int closedPort() {
  int port = 0;
  loopbackSocket(-1, &port);
  return port;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number when a signal ended the process
};

// One run of the kx binary with its standard output and error on pipes, or both on one terminal.
class KxProcess {
 public:
  // Starts kx with `args` in the test's environment minus the program's own variables, plus `env`.
  // With `terminal`, standard input, output and error are a new pseudo-terminal, read as `out`.
  KxProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            bool terminal = false) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name.rfind("KX_", 0) == 0 || env.contains(name)) continue;
      if (windowsProgram() && name == "LC_ALL") continue;
      entries.push_back(text);
    }
    // Wine converts the arguments and terminal output with the locale's character set; the
    // table's texts are UTF-8.
    if (windowsProgram()) entries.push_back("LC_ALL=C.UTF-8");
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);

    std::vector<std::string> argv_text = {testProgram()};
    if (windowsProgram()) argv_text.insert(argv_text.begin(), testEmulator());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Fd out_end;
    Fd err_end;
    if (terminal) {
      out_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      EXPECT_GE(out_.get(), 0);
      EXPECT_EQ(::grantpt(out_.get()), 0);
      EXPECT_EQ(::unlockpt(out_.get()), 0);
      const char* name = ::ptsname(out_.get());
      EXPECT_NE(name, nullptr);
      out_end = Fd(::open(name != nullptr ? name : "/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC));
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_adddup2(&actions, out_end.get(), fd);
      }
    } else {
      int out[2];
      int err[2];
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
      out_ = Fd(out[0]);
      out_end = Fd(out[1]);
      err_ = Fd(err[0]);
      err_end = Fd(err[1]);
      posix_spawn_file_actions_adddup2(&actions, out_end.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_end.get(), STDERR_FILENO);
    }
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  }

  KxProcess(const KxProcess&) = delete;
  KxProcess& operator=(const KxProcess&) = delete;

  // A process that a failed test left running is ended, not orphaned.
  ~KxProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True once the process has ended; it stays waitable for Finish().
  bool Ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Reads both streams to their end, then waits for the process. A terminal ends when the last
  // process holding it has closed it (reads then fail with EIO).
  Outcome Finish() {
    Outcome outcome;
    std::array<pollfd, 2> fds = {{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
    int open = err_.get() >= 0 ? 2 : 1;
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        break;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
        if (count > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
};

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
    const Outcome outcome = KxProcess(c.args, c.env).Finish();
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST(CliTest, UsageVersionAndParserMessages) {
  runCases({
      {{}, {}, "", std::string(kUsage) + kRequired, 1},
      {{"version"}, {}, "1.0.0\n", "", 0},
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
  KxProcess kx({"--флаг", "tcp", "localhost:80"}, {}, /*terminal=*/true);
  const Outcome outcome = kx.Finish();
  const std::string text = terminalText(outcome.out);
  // The message, the usage text (a terminal may wrap its long line) and the message again.
  EXPECT_TRUE(text.starts_with(message)) << text;
  EXPECT_TRUE(text.ends_with(message)) << text;
  EXPECT_EQ(outcome.status, 1);
}

TEST(CliTest, ChecksInTheirOrder) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string loopback_origin = "http://127.0.0.1:" + std::to_string(closedPort());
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
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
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

    KxProcess kx({"tcp", "127.0.0.1:" + std::to_string(port)}, {});
    // The dial starts only after the signal binding is in place; wait for its handshake.
    while (!synSentTo(port)) {
      ASSERT_FALSE(kx.Ended()) << kx.Finish().err;
      std::this_thread::yield();
    }
    ASSERT_EQ(::kill(kx.pid(), signal_number), 0);
    const Outcome outcome = kx.Finish();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kLocalService);
    EXPECT_EQ(outcome.status, 1);
  }
}

}  // namespace
