/*
 * Runs child processes for tests and builds the machine setup on top of them: leased local
 * accounts and sshd's run directory. RunCommand starts a child through Spawn, feeds it, drains its
 * output and reaps it through WaitFor, which Stop also uses. LeaseLocalUser combines RunCommand
 * with two FileLocks, a short one around account edits and a long one handed to the caller.
 * Failures come back as values: -1, a status or an error text.
 */
#include "tests/support/system.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

extern char** environ;

namespace kx::testing {
namespace {

/// The lock that serialises edits of the account database across test programs. It lives
/// under /run, which only root can write, so no other user can hold it or replace it.
constexpr const char* kAccountsLock = "/run/kx-test-accounts.lock";

// Quotes argv word for word, so a secret must reach a command through its input, not its
// arguments. With status 9 and output "exists", {"/bin/x", "-a"} gives "'/bin/x -a' exited with
// status 9: exists".
std::string describe(const std::vector<std::string>& argv, const CommandResult& result) {
  std::string text = "'";
  for (std::size_t i = 0; i < argv.size(); ++i) text += (i ? " " : "") + argv[i];
  text += "' exited with status " + std::to_string(result.status);
  if (!result.output.empty()) text += ": " + result.output;
  return text;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // File actions run in the order they were added, so this must follow the dup2 calls: by then the
  // wanted descriptors are on 0 to 2 and their originals can go.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken only once env_store is complete, since a later insertion could move the
  // strings and leave them dangling.
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child that calls exit(3) gives 3; one ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Stop(pid_t pid, std::chrono::milliseconds grace) {
  // kill() treats 0 and negative values as process groups or as every process it may signal, so a
  // failed Spawn's -1 must not reach it.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  // A pidfd becomes readable when the process ends, so the grace is a wait, not a sleep.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd ready{.fd = pidfd, .events = POLLIN, .revents = 0};
    int polled;
    // An interrupted poll starts again with the full grace.
    while ((polled = ::poll(&ready, 1, static_cast<int>(grace.count()))) < 0 && errno == EINTR) {
    }
    ended = polled > 0;
    ::close(pidfd);
  }
  // Also reached at once when no pidfd could be opened. The child is not reaped until WaitFor, so
  // its pid cannot have passed to another process.
  if (!ended) ::kill(pid, SIGKILL);
  return WaitFor(pid);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string RandomLetters(std::size_t length) {
  std::random_device device;
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(letter(device));
  return out;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input) {
  CommandResult result;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  const pid_t pid = Spawn(argv, in[0], out[1], out[1]);
  // The parent must drop its copy of the write end of out, or the read loop below would never see
  // end of file.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  // A command that ends without reading its input must fail the step, not kill the test.
  if (!input.empty()) std::signal(SIGPIPE, SIG_IGN);
  // The inputs given here are small (a line or two), far below a pipe's capacity, so writing
  // all of it before reading cannot deadlock against a child that writes first.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A child that has closed its input ends the writing here; its exit status still decides the
    // result.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Gives the child end of file; a command such as cat would otherwise wait forever.
  close(in[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Reaping comes after draining, because a child blocked on a full output pipe would never exit.
  result.status = WaitFor(pid);
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
    result.output.pop_back();
  return result;
}

FileLock::FileLock(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = "cannot lock " + path + ": " + std::strerror(errno);
      return;
    }
  }
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

std::expected<FileLock, std::string> LeaseLocalUser(const std::string& name,
                                                    std::string_view password) {
  {
    // This scope drops the accounts lock before the lease is awaited. Holding it would deadlock
    // with a program that has the lease and needs the accounts lock to set the password.
    FileLock accounts(kAccountsLock);
    if (!accounts.error().empty()) return std::unexpected(accounts.error());
    if (!RunCommand({"/usr/bin/id", "-u", name}).ok()) {
      std::vector<std::string> add = {"/usr/sbin/useradd", "-M", "-s", "/bin/sh", name};
      if (auto added = RunCommand(add); !added.ok()) return std::unexpected(describe(add, added));
    }
  }
  // The lease is taken once the account exists, so a name useradd refuses leaves no lock file.
  FileLock lease("/run/kx-test-user-" + name + ".lock");
  if (!lease.error().empty()) return std::unexpected(lease.error());
  FileLock accounts(kAccountsLock);
  if (!accounts.error().empty()) return std::unexpected(accounts.error());
  std::vector<std::string> set = {"/usr/sbin/chpasswd"};
  // chpasswd reads "name:password" lines from standard input.
  std::string line = name + ":" + std::string(password) + "\n";
  if (auto changed = RunCommand(set, line); !changed.ok())
    return std::unexpected(describe(set, changed));
  return lease;
}

std::string EnsureSshdRunDirectory() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  if (ec) return "cannot create /run/sshd: " + ec.message();
  // Set explicitly because the umask can narrow the mode of a new directory, and an existing one
  // keeps whatever mode it had.
  fs::permissions("/run/sshd",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return "cannot set the mode of /run/sshd: " + ec.message();
  return {};
}

}  // namespace kx::testing
