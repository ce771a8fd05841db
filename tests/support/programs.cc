/*
 * Runs child processes and small loopback services for tests, with poll providing the time limits.
 * A Program spawns its child in the constructor and owns our ends of its output; Line keeps what
 * it read past a line, and Drain starts from that rest, so the two can follow each other. Kxd
 * builds on Program: it takes its addresses from the first two lines of output and later runs the
 * same binary to issue codes. The servers' threads poll their sockets together with a stop pipe,
 * whose write end the destructor closes before it joins them.
 */
#include "tests/support/programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

#include "crypto/random.h"
#include "tests/support/ports.h"
#include "tests/support/system.h"
#include "tunnel/code.h"

extern char** environ;

namespace kx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0, for poll.
int millisecondsUntil(Clock::time_point deadline) {
  // The cast truncates, so less than a millisecond left becomes 0 and poll only checks. A negative
  // number must not get through, since poll would then wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable or `stop` is; true for `fd`, false for `stop` or a failure.
bool readable(int fd, int stop, int timeout_ms = -1) {
  // Without a stop descriptor, poll is given the first entry only; the second keeps its revents of
  // 0 and cannot turn the result false.
  std::array<pollfd, 2> fds = {{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
  for (;;) {
    const int ready = ::poll(fds.data(), stop >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // Any event counts, a hang-up or error included, so that the caller's next read reports it.
    // Stop wins when both are ready, and a timeout gives false.
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

// A pipe whose read end becomes readable once the write end closes.
void makeStopPipe(Fd& read_end, Fd& write_end) {
  // Nothing is ever written to the pipe. Closing the write end leaves a lasting hang-up on the
  // read end, so all threads that poll it see the stop and none can use it up for the others.
  int ends[2] = {-1, -1};
  // Close-on-exec matters here: a spawned child that inherited the write end would keep the pipe
  // open after our side closed it, and the stop would not arrive.
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();  // no server can be stopped without it
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket of `type` bound to 127.0.0.1 on a port chosen by the system, and that port.
Fd boundLoopbackSocket(int type, int* port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose; getsockname then overwrites the same structure with
  // the port it chose.
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();  // a loopback socket on port 0 does not fail on a working machine
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A socket of `type` connected to `address` ("127.0.0.1:PORT").
Fd connectedSocket(int type, const std::string& address) {
  std::string host;
  int port = 0;
  if (!SplitAddress(address, &host, &port)) return Fd();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton reads numeric addresses only and looks up no names, so localhost is translated here
  // and another name gives an empty Fd.
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &peer.sin_addr) != 1) {
    return Fd();
  }
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  // On a datagram socket, connect only records the peer, so success does not show that anything
  // listens there.
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    return Fd();
  }
  return fd;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The source is emptied before reset runs, so one owner remains. A self-move is harmless too: fd_
// is already -1 when reset checks it, nothing is closed, and the descriptor is put back.
Fd& Fd::operator=(Fd&& other) noexcept {
  reset(std::exchange(other.fd_, -1));
  return *this;
}

// Must not be given the descriptor it already holds, because the held one is closed first.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A variable that is set but empty counts as unset and selects the built-in path.
std::string KxProgram() {
  const char* program = std::getenv("KX_TEST_PROGRAM");
  return program != nullptr && *program != '\0' ? program : KX_BINARY;
}

std::string KxEmulator() {
  const char* emulator = std::getenv("KX_TEST_EMULATOR");
  return emulator != nullptr ? emulator : "";
}

// Only the emulator decides this: a program named without one is started directly and treated as
// native.
bool KxIsWindowsProgram() { return !KxEmulator().empty(); }

// A setup step that fails returns early with pid_ still -1, so started() is false and Wait gives
// -1. Callers must check started() themselves, as nothing is thrown here for a failed spawn.
Program::Program(std::vector<std::string> argv, Settings settings) {
  // Wine converts arguments and output with the locale's character set, which must be UTF-8
  // like the tests' texts.
  if (KxIsWindowsProgram()) settings.extra_env.emplace_back("LC_ALL=C.UTF-8");
  // Cuts an entry before its first '=', so "LC_ALL=C" and "LC_ALL=C.UTF-8" both give "LC_ALL" and
  // the inherited one is dropped.
  const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The program's own variables come only from the test.
    const bool replaced = std::ranges::any_of(
        settings.extra_env, [&](const std::string& set) { return name(set) == name(text); });
    if (!text.starts_with("KX_") && !replaced) entries.emplace_back(text);
  }
  // Added after the filter, so a KX_ variable that the test itself sets does reach the child.
  entries.insert(entries.end(), settings.extra_env.begin(), settings.extra_env.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These hold the child's ends and close when the constructor returns. If a copy stayed open
  // here, the output would never end for Drain, even after the child is gone.
  Fd out_end;
  Fd err_end;
  if (settings.terminal) {
    out_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    const char* terminal =
        out_.get() >= 0 && ::grantpt(out_.get()) == 0 && ::unlockpt(out_.get()) == 0
            ? ::ptsname(out_.get())
            : nullptr;
    if (terminal == nullptr) return;
    out_end.reset(::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Descriptors made by dup2 lack the close-on-exec flag, so the child keeps these three while
    // the originals close at exec. err_ stays empty in this mode.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_adddup2(&actions, out_end.get(), fd);
    }
  } else {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    out_.reset(out[0]);
    err_.reset(err[0]);
    out_end.reset(out[1]);
    err_end.reset(err[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_end.get(), STDERR_FILENO);
  }
  // Comes after the standard streams are in place: if a pipe end happens to be number 3, it has
  // already been duplicated and may be overwritten in the child.
  if (settings.descriptor_3 >= 0) {
    posix_spawn_file_actions_adddup2(&actions, settings.descriptor_3, 3);
  }
  if (!settings.directory.empty()) {
    // Takes effect in the child only; this process, with its other threads, keeps its working
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions, settings.directory.c_str());
  }
  // The pointer arrays refer to the strings in argv and entries, which must stay unchanged until
  // the spawn has returned. Both arrays end with a null pointer.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, hence the need for a path in args[0]. After a failure the
  // stored process number is unspecified, so it is set back to -1.
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Two insertions at the front give the order emulator, program, arguments. Without an emulator,
// {"tcp"} simply becomes {program, "tcp"}.
std::vector<std::string> Program::KxCommand(std::vector<std::string> args) {
  args.insert(args.begin(), KxProgram());
  if (KxIsWindowsProgram()) args.insert(args.begin(), KxEmulator());
  return args;
}

Program::~Program() {
  // Wait sets pid_ to -1 once it has reaped the child, so no signal goes to a process number that
  // the system may have given to another process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> Program::Line(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so output that trickles in does not prolong the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered text is served first: when one read brings three lines, the next two calls return
    // without touching the descriptor.
    if (const auto end = out_rest_.find('\n'); end != std::string::npos) {
      std::string line = out_rest_.substr(0, end);
      out_rest_.erase(0, end + 1);
      // A terminal by default turns "\n" into "\r\n", and Windows programs may write that ending
      // themselves.
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (!readable(out_.get(), -1, millisecondsUntil(deadline))) return std::nullopt;
    char buffer[4096];
    const ssize_t count = ::read(out_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // At the end of the output, a last piece without a newline is not returned as a line; it stays
    // in out_rest_ for Drain.
    if (count <= 0) return std::nullopt;
    out_rest_.append(buffer, static_cast<std::size_t>(count));
  }
}

Program::Streams Program::Drain() {
  // A terminal ends when the last process holding it has closed it: reads then fail with EIO.
  Streams streams{std::exchange(out_rest_, {}), {}};
  // Both streams are polled together, because a child blocked on a full error pipe would never
  // finish its output. poll skips entries with a negative descriptor, which covers both the
  // missing err_ of a terminal and a stream that has ended.
  std::array<pollfd, 2> fds = {{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&streams.out, &streams.err};
  int open =
      static_cast<int>(std::ranges::count_if(fds, [](const pollfd& p) { return p.fd >= 0; }));
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // End of file and real errors are treated alike: the stream leaves the poll set and what
        // was read so far is kept.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return streams;
}

bool Program::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

bool Program::Ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the child for Wait to reap. With WNOHANG the call also succeeds while the child
  // still runs, and then si_pid remains 0, so the comparison tells the two cases apart.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

int Program::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // From here on Signal, the destructor and a second Wait all see that there is no child left.
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell would report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Program::Finished Program::Finish() {
  // Reading must come before waiting: a child that fills a pipe nobody reads blocks in its write
  // and would never exit.
  Streams streams = Drain();
  const int status = Wait();
  return {status, std::move(streams.out), std::move(streams.err)};
}

std::string WindowsPath(const std::filesystem::path& path) {
  // The path must be absolute: "/tmp/a" becomes "Z:\tmp\a", while a relative one would lack the
  // backslash after the drive.
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

namespace {
std::vector<std::string> kxdCommand(const std::filesystem::path& directory, std::string http,
                                    std::string ssh, const std::vector<std::string>& flags) {
  std::vector<std::string> command = {
      KXD_BINARY, "--http",           http, "--ssh", ssh, "--host-key", directory / "host_key",
      "--codes",  directory / "codes"};
  command.insert(command.end(), flags.begin(), flags.end());
  return command;
}
}  // namespace

Kxd::Kxd(const std::filesystem::path& directory, std::string http, std::string ssh,
         const std::vector<std::string>& flags)
    : codes(directory / "codes"), program(kxdCommand(directory, http, ssh, flags)) {
  // The two lines must come first and in this order. Both addresses are set only after both lines
  // matched, so otherwise ready() stays false.
  const std::optional<std::string> metadata = program.Line();
  if (!metadata || !metadata->starts_with("metadata: ")) return;
  const std::optional<std::string> ssh_line = program.Line();
  if (!ssh_line || !ssh_line->starts_with("ssh: ")) return;
  // The offsets 10 and 5 are the lengths of "metadata: " and "ssh: ".
  origin = metadata->substr(10);
  ssh_address = ssh_line->substr(5);
}

std::string Kxd::NewCode(const std::string& protocol) const {
  // The code's port is reserved: another test picking the same free port before this one's
  // tunnel binds it would take the tunnel's place.
  const std::optional<ReservedPorts> port = ReservePorts(1);
  if (!port) return "";
  const std::string range = std::to_string(port->first);
  CommandResult made =
      RunCommand({KXD_BINARY, "code", "new", protocol, "--codes", codes, "--code-ports", range});
  // A code is one line of letters, digits, '_' and '-'; anything else is kxd's complaint.
  const bool one_code =
      made.ok() && !made.output.empty() &&
      made.output.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
  return one_code ? std::move(made.output) : std::string();
}

// Lines that do not match are read and dropped, so texts must be awaited in the order in which kxd
// prints them.
bool Kxd::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Even with 0 ms left, Line still hands out a line that is already buffered, so text received
    // in time is found.
    const std::optional<std::string> line = program.Line(std::max(left, 0ms));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

LoopbackServer::LoopbackServer(Handler serve) : serve_(std::move(serve)) {
  listener_ = boundLoopbackSocket(SOCK_STREAM, &port_);
  // The socket listens before the constructor returns, so a test may connect at once; the kernel
  // queues the connection until the thread accepts it.
  if (::listen(listener_.get(), 64) != 0) std::abort();
  address_ = "127.0.0.1:" + std::to_string(port_);
  makeStopPipe(stop_read_, stop_write_);
  // Started last, since the thread uses the listener and the stop pipe set up above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // Closing the write end wakes the accept loop and the handlers that poll their stop descriptor.
  // The acceptor is joined first, so that nothing adds to threads_ while it is walked. A handler
  // that ignores stop would block the loop below.
  stop_write_.reset();
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
}

void LoopbackServer::acceptLoop() {
  while (readable(listener_.get(), stop_read_.get())) {
    const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const int no_delay = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    // Held until the new thread is stored. That thread needs the same mutex to count itself as
    // finished, so finished_ cannot run ahead of accepted_.
    std::lock_guard lock(mutex_);
    ++accepted_;
    changed_.notify_all();
    threads_.emplace_back([this, connection] {
      {
        // The inner block closes the connection before finished_ grows, so a test that sees the
        // new count knows that the descriptor is closed.
        const Fd owned(connection);
        serve_(connection, stop_read_.get());
      }
      std::lock_guard finished_lock(mutex_);
      ++finished_;
      changed_.notify_all();
    });
  }
}

bool LoopbackServer::waitFor(const std::size_t& counter, std::size_t count,
                             std::chrono::milliseconds limit) {
  // The counter comes in by reference so that the condition rereads it under the mutex after each
  // wake-up. Counts are totals since the start: after two connections, waiting for 2 returns at
  // once and the next one needs 3.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return counter >= count; });
}

bool LoopbackServer::WaitForAccepted(std::size_t count, std::chrono::milliseconds limit) {
  return waitFor(accepted_, count, limit);
}

bool LoopbackServer::WaitForFinished(std::size_t count, std::chrono::milliseconds limit) {
  return waitFor(finished_, count, limit);
}

LoopbackServer::Handler EchoHandler() {
  return [](int connection, int stop) {
    std::vector<char> buffer(64 * 1024);
    while (readable(connection, stop)) {
      const ssize_t count = ::read(connection, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      // The end of the peer's data leads to the shutdown below, which sends our own end after the
      // echoed bytes. The descriptor itself is closed by the thread that called the handler.
      if (count <= 0) break;
      if (!SendAll(connection, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
        return;
      }
    }
    ::shutdown(connection, SHUT_WR);
  };
}

LoopbackServer::Handler SilentHandler() {
  return [](int connection, int stop) {
    char buffer[4096];
    // Reading on, though the data is dropped, keeps the peer's writes from stalling and reveals
    // when it closes.
    while (readable(connection, stop)) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count == 0 || (count < 0 && errno != EINTR)) return;
    }
  };
}

LoopbackServer::Handler HttpHandler(std::string body) {
  return [body = std::move(body)](int connection, int stop) {
    std::string request;
    char buffer[4096];
    // The whole text gathered so far is searched, because the blank line that ends the header may
    // be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos && readable(connection, stop)) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;  // e.g. kx's check that the target accepts connections
      request.append(buffer, static_cast<std::size_t>(count));
    }
    if (request.find("\r\n\r\n") == std::string::npos) return;
    // The request is not examined, so each method and path gets the same answer.
    SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(connection, SHUT_WR);
    // The peer reads everything before it closes; closing earlier could reset the connection.
    while (readable(connection, stop) && ::read(connection, buffer, sizeof buffer) > 0) {
    }
  };
}

std::vector<std::string> KxArgsAgainst(const LoopbackServer& server,
                                       std::vector<std::string> flags) {
  for (const std::string& arg : {std::string("--server"), "http://" + server.address(),
                                 std::string("tcp"), server.address()}) {
    flags.push_back(arg);
  }
  return flags;
}

UdpEcho::UdpEcho() {
  int port = 0;
  socket_ = boundLoopbackSocket(SOCK_DGRAM, &port);
  address_ = "127.0.0.1:" + std::to_string(port);
  makeStopPipe(stop_read_, stop_write_);
  thread_ = std::thread([this] {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<char> buffer(65536);
    while (readable(socket_.get(), stop_read_.get())) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const ssize_t count = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&peer), &size);
      if (count < 0) continue;
      ::sendto(socket_.get(), buffer.data(), static_cast<std::size_t>(count), 0,
               reinterpret_cast<sockaddr*>(&peer), size);
    }
  });
}

UdpEcho::~UdpEcho() {
  // The thread waits without a time limit and ends only through this close, so it must precede the
  // join. The socket closes afterwards, with the members.
  stop_write_.reset();
  thread_.join();
}

bool SplitAddress(const std::string& address, std::string* host, int* port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = std::atoi(address.c_str() + colon + 1);
  // atoi gives 0 for text that does not start with a number, which is refused together with port
  // 0. Both outputs may have been written even when the result is false.
  return *port > 0 && *port < 65536;
}

Fd ConnectTcp(const std::string& address) { return connectedSocket(SOCK_STREAM, address); }

Fd ConnectUdp(const std::string& address) { return connectedSocket(SOCK_DGRAM, address); }

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; SIGPIPE would by default
    // end the whole test process.
    const ssize_t count = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    // send may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string all;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // One deadline covers the whole transfer, and when it passes, the bytes already read are
    // discarded with the nullopt.
    if (!readable(fd, -1, millisecondsUntil(deadline))) return std::nullopt;
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return all;
    all.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

std::optional<std::string> HttpGet(const std::string& address, const std::string& path,
                                   std::chrono::milliseconds limit) {
  const Fd connection = ConnectTcp(address);
  if (connection.get() < 0) return std::nullopt;
  // "Connection: close" asks the server to end the connection after its answer, which is how
  // ReadToEnd recognizes the end without reading a length.
  if (!SendAll(connection.get(),
               "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return ReadToEnd(connection.get(), limit);
}

std::optional<std::string> HttpBody(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // Skips the four bytes of "\r\n\r\n". The rest is returned as received, so a chunked body would
  // keep its chunk sizes.
  return response.substr(end + 4);
}

bool UdpEchoed(int fd, const std::string& datagram, std::chrono::milliseconds retry,
               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<char> buffer(65536);
  while (Clock::now() < deadline) {
    // A port-unreachable report from an earlier datagram may fail a send or a receive.
    if (::send(fd, datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED) {
      return false;
    }
    // Each round listens until the next resend or the overall deadline, whichever is earlier. With
    // the defaults of 5 s and 60 s, an unanswered datagram is sent about 12 times.
    const auto resend = std::min(deadline, Clock::now() + retry);
    while (readable(fd, -1, millisecondsUntil(resend))) {
      const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (count < 0 && errno != ECONNREFUSED && errno != EINTR) return false;
      // A datagram with other contents is ignored and listening continues, so a late echo of an
      // earlier one does no harm.
      if (count >= 0 &&
          std::string_view(buffer.data(), static_cast<std::size_t>(count)) == datagram) {
        return true;
      }
    }
  }
  return false;
}

std::string UnissuedCode() {
  std::array<std::uint8_t, tunnel::kCodeSecretBytes> secret;
  crypto::Random(secret);
  return tunnel::CodeFromSecret(secret);
}

std::string RandomBytes(std::size_t size) {
  // Each call seeds a new generator that yields 8 bits per step. Zero bytes and newlines can
  // occur, so the result must be handled by its size, not as a C string.
  std::independent_bits_engine<std::mt19937_64, 8, unsigned> engine(std::random_device{}());
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine());
  return bytes;
}

std::string ConnectedAddress(const std::string& line) {
  constexpr std::string_view kPrefix = "Connected: ";
  if (!line.starts_with(kPrefix)) return {};
  std::string address = line.substr(kPrefix.size());
  if (const auto scheme = address.find("://"); scheme != std::string::npos) {
    address.erase(0, scheme + 3);
  }
  if (address.ends_with('/')) address.pop_back();
  return address;
}

}  // namespace kx::testing
