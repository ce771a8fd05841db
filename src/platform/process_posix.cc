#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/process.h"

namespace kx::platform {
namespace {

std::unexpected<Error> failErrno(int error = errno) { return Fail(std::strerror(error)); }

// A descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A copy of `fd` numbered 3 or above (close-on-exec), so that placing the child's standard
// descriptors 0 to 2 can never overwrite another one of them, whatever this process has open.
Fd aboveStandard(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// How often a child's end is looked for where no pidfd can be had.
constexpr std::chrono::milliseconds kEndPollPeriod{10};

// Waits up to `limit` for the child `pid` to end, without collecting it, by looking every
// kEndPollPeriod: the way without pidfd_open (kernels before 5.3, or a seccomp filter that
// refuses the call).
bool pollForEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_pid == pid) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto pause = std::min<std::chrono::steady_clock::duration>(left, kEndPollPeriod);
    timespec wait{.tv_sec = 0,
                  .tv_nsec = static_cast<long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count())};
    while (::nanosleep(&wait, &wait) < 0 && errno == EINTR) {
    }
  }
}

// Waits up to `limit` for the child `pid` to end, without collecting it.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return pollForEnd(pid, limit);
  pollfd watch{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

std::string TempDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::string UserDirectoryName(std::string_view name) {
  return std::string(name) + "-" + std::to_string(::geteuid());
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  return path.append(name);
}

Result<void> MakePrivateDirectory(const std::string& path) {
  // Each component in turn, as mkdir -p does; an existing one is reused and checked below.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return failErrno();
    }
    if (slash == std::string::npos) break;
  }
  // The directory may have been there before us, made by someone else: a link could redirect
  // the log, and another owner or a group- or world-writable mode could let others read or
  // replace it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failErrno();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    return std::unexpected(Error(UnsafeDirectoryMessage(path)));
  }
  return {};
}

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return Fail(error.message());
  return absolute.lexically_normal().string();
}

Result<std::string> ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return failErrno();
  if (static_cast<std::size_t>(length) == buffer.size()) return failErrno(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

bool AppendFile::Write(std::string_view text) {
  return is_open() && writeAll(static_cast<int>(native_), text);
}

void AppendFile::Close() {
  if (is_open()) ::close(static_cast<int>(std::exchange(native_, kClosed)));
}

Result<AppendFile> OpenAppendFile(const std::string& path, OpenMode mode) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (mode != OpenMode::kExisting) flags |= O_CREAT;
  if (mode == OpenMode::kCreateNoFollowLink) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return failErrno();
  return AppendFile(fd);
}

struct Child::Handle {
  pid_t pid = -1;
  bool done = false;  // released or collected
};

Child::Child(std::unique_ptr<Handle> handle, PipeReader output)
    : handle_(std::move(handle)), output_(std::move(output)) {}

Child::Child(Child&& other) noexcept = default;

// A child that is neither collected nor released is simply left running: POSIX needs no handle
// to be given up, and once this process ends the system adopts and collects it.
Child::~Child() = default;

std::int64_t Child::pid() const { return handle_->pid; }

Result<void> Child::Release() {
  handle_->done = true;
  return {};
}

bool Child::WaitForEnd(std::chrono::milliseconds limit) {
  return handle_->done || endsWithin(handle_->pid, limit);
}

void Child::TerminateAndWait(std::chrono::milliseconds grace) {
  if (handle_->done) return;
  handle_->done = true;
  // SIGTERM lets the child end its tunnel cleanly; SIGKILL covers a child that does not react.
  if (::kill(handle_->pid, SIGTERM) == 0 && !endsWithin(handle_->pid, grace)) {
    ::kill(handle_->pid, SIGKILL);
  }
  while (::waitpid(handle_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<void> KeepMemoryPrivate() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failErrno();
  return {};
}

Result<Child> StartChild(const asio::any_io_executor& executor, const ChildCommand& command,
                         const AppendFile& standard_error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failErrno();
  Fd read_end(ends[0]);
  const Fd raw_write_end(ends[1]);
  const Fd write_end = aboveStandard(raw_write_end.get());
  const Fd log = aboveStandard(static_cast<int>(standard_error.native()));
  if (write_end.get() < 0 || log.get() < 0) return failErrno();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Everything above the standard three is closed, whether or not its owner set close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A new session: no controlling terminal, so closing the terminal does not end the child.
  // Signals that this process ignores or blocks are given back their default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : command.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, command.executable.c_str(), &actions, &attributes,
                                   argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return failErrno(status);

  // This process's copies of the write end close here, so the reader sees the end of the stream
  // as soon as the child closes its standard output or ends.
  auto handle = std::make_unique<Child::Handle>();
  handle->pid = pid;
  return Child(std::move(handle), PipeReader(executor, read_end.release()));
}

bool WriteStandardOutput(std::string_view text) {
  std::fflush(stdout);
  // A reader that has gone must not end this process with SIGPIPE: the write fails instead.
  // The signal stays blocked on this thread during the write, and one it raised is taken back
  // before the old mask returns.
  sigset_t pipe_signal, old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const bool written = writeAll(STDOUT_FILENO, text);
  if (!written && errno == EPIPE) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return written;
}

void CloseStandardOutput() {
  std::fflush(stdout);
  // Replacing descriptor 1 closes the pipe and keeps the number taken, so no later file can
  // land on it and receive stray output.
  const Fd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_device.get() < 0 || ::dup2(null_device.get(), STDOUT_FILENO) < 0) {
    ::close(STDOUT_FILENO);
  }
}

}  // namespace kx::platform
