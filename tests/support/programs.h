// Test support for kx and kxd run as programs: a child process with its output on pipes, kxd on
// loopback with ports chosen by the system, codes issued by kxd and kept in memory, and small
// loopback services (TCP echo, UDP echo, HTTP) for kx to put behind a tunnel.
//
// The kx under test is the host build's unless KX_TEST_PROGRAM names another (kx.exe), which then
// runs through KX_TEST_EMULATOR (Wine) when that is set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::testing {

using namespace std::chrono_literals;

/// A descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_;
};

/// The kx program under test and, when it is kx.exe, the emulator that runs it (else empty).
std::string KxProgram();
std::string KxEmulator();
/// True when the program under test is kx.exe under Wine.
bool KxIsWindowsProgram();

/// How a Program starts: variables set in its environment ("NAME=value", replacing ours), where
/// it runs, whether on a terminal, and a descriptor of ours that it receives.
struct ProgramSettings {
  std::vector<std::string> extra_env{};
  /// The child's working directory; empty keeps ours.
  std::filesystem::path directory{};
  /// Standard input, output and error on one new pseudo-terminal, read as the output.
  bool terminal = false;
  /// A descriptor of ours that the child receives as its descriptor 3; -1: none.
  int descriptor_3 = -1;
};

/// A child process with its standard output and standard error on pipes and its standard input
/// on /dev/null (or all three on a terminal), and no other descriptor of ours but the one its
/// settings name. Its environment is ours without the KX_ variables, with `extra_env` set.
class Program {
 public:
  using Settings = ProgramSettings;

  /// Starts `argv` (argv[0] an absolute path).
  explicit Program(std::vector<std::string> argv, Settings settings = {});
  /// Starts the kx under test with `args`, through the emulator when there is one.
  static std::vector<std::string> KxCommand(std::vector<std::string> args);
  /// A process that a failed test left running is killed, not orphaned.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// The next line of standard output without its line ending, or nullopt when the output
  /// ended or `limit` passed first.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 60s);
  /// The rest of standard output and all of standard error, each up to its end.
  struct Streams {
    std::string out;
    std::string err;
  };
  Streams Drain();
  /// Sends `signal`; false when it could not be sent.
  bool Signal(int signal);
  /// True once the process has ended (it stays waitable).
  bool Ended() const;
  /// Waits for the end: the exit status, or 128 + the signal that ended it.
  int Wait();
  /// Drains both streams, then waits.
  struct Finished {
    int status;
    std::string out;
    std::string err;
  };
  Finished Finish();

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::string out_rest_;
};

/// The host path `path` as a Windows program under Wine sees it (Wine's Z: drive is /).
std::string WindowsPath(const std::filesystem::path& path);

/// kxd serving on 127.0.0.1 with ports chosen by the system (or the given ones), its host key
/// and codes file in `directory`.
class Kxd {
 public:
  explicit Kxd(const std::filesystem::path& directory, std::string http = "127.0.0.1:0",
               std::string ssh = "127.0.0.1:0", const std::vector<std::string>& flags = {});

  /// True when kxd printed both of its addresses.
  bool ready() const { return !origin.empty() && !ssh_address.empty(); }
  /// Issues a code of `protocol` ("http", "tcp", "udp") into this kxd's codes file with
  /// `kxd code new`. The code is read from its output into memory; empty when that failed (what
  /// kxd said is not returned, since it could hold the code).
  std::string NewCode(const std::string& protocol) const;
  /// Waits for kxd's next line that contains `text`; false when none came within `limit`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds limit = 60s);

  std::filesystem::path codes;
  Program program;
  std::string origin;       // "http://127.0.0.1:PORT"
  std::string ssh_address;  // "127.0.0.1:PORT"
};

/// A listening TCP socket on 127.0.0.1 with a port chosen by the system, whose connections are
/// each served on a thread of their own by `serve` (given the connection and a descriptor that
/// becomes readable when the server stops). Counts connections accepted and finished.
class LoopbackServer {
 public:
  using Handler = std::function<void(int connection, int stop)>;
  explicit LoopbackServer(Handler serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// "127.0.0.1:PORT".
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  /// Waits until `count` connections have been accepted (or finished); false after `limit`.
  bool WaitForAccepted(std::size_t count, std::chrono::milliseconds limit = 60s);
  bool WaitForFinished(std::size_t count, std::chrono::milliseconds limit = 60s);

 private:
  void acceptLoop();
  bool waitFor(const std::size_t& counter, std::size_t count, std::chrono::milliseconds limit);

  Handler serve_;
  Fd listener_;
  Fd stop_read_, stop_write_;
  std::string address_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t accepted_ = 0, finished_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// Echoes every byte of each connection; at the end of the peer's data, it closes its own
/// sending side after the last byte, so a peer that half-closes still reads everything back.
LoopbackServer::Handler EchoHandler();
/// Reads each connection to its end and never writes: a peer that waits for an answer waits.
LoopbackServer::Handler SilentHandler();
/// Answers one HTTP request per connection with status 200 and `body`, then closes.
LoopbackServer::Handler HttpHandler(std::string body);

/// kx's arguments for a run against `server`, after `flags`: "--server http://ADDRESS tcp
/// ADDRESS", so that kx checks the server's port as its local target and then asks it for the
/// connection metadata (with SilentHandler, a lookup that is never answered).
std::vector<std::string> KxArgsAgainst(const LoopbackServer& server,
                                       std::vector<std::string> flags = {});

/// A UDP socket on 127.0.0.1 (port chosen by the system) that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  const std::string& address() const { return address_; }

 private:
  Fd socket_;
  Fd stop_read_, stop_write_;
  std::string address_;
  std::thread thread_;
};

/// Splits "HOST:PORT" (IPv4 or name of a loopback address); false when it has no port.
bool SplitAddress(const std::string& address, std::string* host, int* port);
/// A TCP connection to "127.0.0.1:PORT"; an Fd of -1 when it failed.
Fd ConnectTcp(const std::string& address);
/// Writes all of `data`; false when the connection failed first.
bool SendAll(int fd, std::string_view data);
/// Reads until the peer ends its data; nullopt when `limit` passed first or reading failed.
std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds limit = 60s);
/// One HTTP/1.1 GET of `path` at `address`; the whole response (status line to end), or
/// nullopt when it did not come within `limit`.
std::optional<std::string> HttpGet(const std::string& address, const std::string& path,
                                   std::chrono::milliseconds limit = 60s);
/// The body of a complete HTTP response text; nullopt when it has no header end.
std::optional<std::string> HttpBody(const std::string& response);

/// A UDP socket connected to `address`.
Fd ConnectUdp(const std::string& address);
/// Sends `datagram` until the same bytes come back, again after each `retry` without them
/// (datagrams may be lost, and a late copy of an earlier one may arrive first); false when they
/// did not come within `limit`.
bool UdpEchoed(int fd, const std::string& datagram, std::chrono::milliseconds retry = 5s,
               std::chrono::milliseconds limit = 60s);

/// A well-formed tunnel code that no service has issued, made from random bytes.
std::string UnissuedCode();

/// `size` random bytes.
std::string RandomBytes(std::size_t size);

/// The address in a "Connected: ..." line without a scheme, or empty when `line` is not one.
std::string ConnectedAddress(const std::string& line);

}  // namespace kx::testing
