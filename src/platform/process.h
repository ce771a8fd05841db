#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace kx::platform {

/// The read end of the pipe on a started child's standard output, as an Asio stream.
#ifdef _WIN32
using PipeReader = asio::windows::stream_handle;
#else
using PipeReader = asio::posix::stream_descriptor;
#endif

/// The system's temporary directory: $TMPDIR (or "/tmp") on POSIX, GetTempPathW on Windows.
std::string TempDirectory();

/// The name of a directory of this user's own inside the temporary directory, made from `name`.
/// POSIX shares one temporary directory among all users, so a directory of a fixed name could be
/// taken first by another user: there the name is followed by "-" and the effective user id.
/// Windows gives each user a temporary directory of their own: there it is `name` unchanged.
std::string UserDirectoryName(std::string_view name);

/// `name` inside `directory`, joined by the platform's separator unless `directory` ends with one.
std::string JoinPath(std::string_view directory, std::string_view name);

/// Creates `path` with its missing parents, each new one with permission bits 0700, and makes
/// sure that `path` is fit to hold private files: a real directory (not a symbolic link or other
/// reparse point), owned by the current user, writable by nobody else. On Windows "nobody else"
/// leaves out SYSTEM and the Administrators, who may write anyway as root may on POSIX, and a
/// directory without a DACL (which grants everyone everything) is refused. Fails with the
/// system's error text when creating fails, or with UnsafeDirectoryMessage(path) when the check
/// fails.
Result<void> MakePrivateDirectory(const std::string& path);

/// The message for a directory that MakePrivateDirectory refuses to use.
inline std::string UnsafeDirectoryMessage(std::string_view path) {
  return "unsafe background log directory " + std::string(path) +
         ": it must be a directory owned by the current user and writable by no one else";
}

/// `path` made absolute against the current directory (not resolving symbolic links); the
/// system's error text on failure.
Result<std::string> AbsolutePath(const std::string& path);

/// The absolute path of the running program's executable; the system's error text on failure.
Result<std::string> ExecutablePath();

/// Keeps this process's memory from other processes of the same user and out of crash dumps,
/// for a process that holds a secret (the tunnel code), as ssh-agent does for its keys. Linux:
/// prctl(PR_SET_DUMPABLE, 0), so no core file is written and only a privileged process
/// (CAP_SYS_PTRACE) can attach with ptrace, open /proc/PID/mem or read /proc/PID/environ; a
/// tracer attached before the call stays attached. Windows: the process object's DACL leaves
/// the user (also as its owner) only the rights to stop it, wait for it and query its name and
/// times (PROCESS_TERMINATE, SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION), so the user's
/// other processes cannot read or write its memory, start a thread in it, take its handles or
/// write a dump of it; SYSTEM keeps every right, and an administrator with SeDebugPrivilege
/// enabled passes the DACL by. Children started later are not affected. The system's error
/// text on failure.
Result<void> KeepMemoryPrivate();

/// How OpenAppendFile treats a missing file and a symbolic link.
enum class OpenMode {
  kExisting,            ///< a missing file is an error
  kCreate,              ///< a missing file is created with permission bits 0600
  kCreateNoFollowLink,  ///< as kCreate, and a symbolic link in the last component is an error
};

/// A file opened for appending: every write lands at the end of the file, also when another
/// process appends to it as well. Closed on destruction; not inherited by started children
/// except where passed to StartChild.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;

  /// Writes all of `text`; false when the system refused part of it.
  bool Write(std::string_view text);
  /// Closes the file; closing twice is harmless.
  void Close();
  bool is_open() const;

  /// The native descriptor (POSIX int) or HANDLE, for StartChild.
  std::intptr_t native() const { return native_; }

 private:
  friend Result<AppendFile> OpenAppendFile(const std::string& path, OpenMode mode);
  explicit AppendFile(std::intptr_t native) : native_(native) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t native_ = kClosed;
};

/// Opens `path` for appending, never truncating it. The error carries the system's text.
Result<AppendFile> OpenAppendFile(const std::string& path, OpenMode mode);

/// What to start: the executable's path, the arguments after the program name (passed
/// unchanged: quoted on Windows by the rules CommandLineToArgvW reverses), and the whole
/// environment as "name=value" entries.
struct ChildCommand {
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

/// A started, detached child process. Destroying a Child that was neither released nor waited
/// for releases it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) = delete;
  ~Child();

  /// The child's process id.
  std::int64_t pid() const;

  /// The read end of the pipe on the child's standard output. Close it to end a pending read.
  PipeReader& output() { return output_; }

  /// Gives up this process's hold on the child without ending it or waiting for it.
  Result<void> Release();

  /// Waits up to `limit` for the child to end by itself; true when it has ended. Blocks the
  /// calling thread.
  bool WaitForEnd(std::chrono::milliseconds limit);

  /// Ends the child and waits until it has ended. POSIX asks with SIGTERM first and sends
  /// SIGKILL when the child has not ended within `grace`; Windows ends it with TerminateProcess
  /// at once. A child that has already ended is only collected. Blocks the calling thread.
  void TerminateAndWait(std::chrono::milliseconds grace);

  struct Handle;

 private:
  friend Result<Child> StartChild(const asio::any_io_executor& executor,
                                  const ChildCommand& command, const AppendFile& standard_error);
  Child(std::unique_ptr<Handle> handle, PipeReader output);
  std::unique_ptr<Handle> handle_;
  PipeReader output_;
};

/// Starts `command` detached from this process's terminal or console: a new session on POSIX,
/// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP with a hidden window on Windows. Its standard
/// input is the null device, its standard error is `standard_error`, its standard output a new
/// pipe whose read end the returned Child holds (bound to `executor`); no other descriptor or
/// handle of this process is inherited. The child starts in the current directory. On Windows
/// a child of a job that lets children leave it (a terminal's job, which ends its processes
/// when the terminal closes) leaves it and outlives the terminal; a job that refuses keeps it.
/// Fails with the system's error text.
Result<Child> StartChild(const asio::any_io_executor& executor, const ChildCommand& command,
                         const AppendFile& standard_error);

/// Writes `text` to this process's standard output at once; false on failure.
bool WriteStandardOutput(std::string_view text);

/// Closes this process's standard output, so that a reader on the other end of its pipe sees the
/// end of the stream; the standard output then points at the null device.
void CloseStandardOutput();

}  // namespace kx::platform
