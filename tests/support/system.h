// Test support for steps that change the machine: running a command and checking its result,
// file locks, and the local accounts and directories that the OpenSSH interoperability tests need.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kx::testing {

/// What a finished command left: its exit status (-1 when it could not start or did not exit
/// normally) and everything it wrote to standard output and standard error, in order.
struct CommandResult {
  int status = -1;
  std::string output;

  bool ok() const { return status == 0; }
};

/// Runs `argv` (argv[0] an absolute path) with `input` on its standard input and waits for it.
/// No descriptor of ours but the three standard streams is inherited.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input = {});

/// Starts `argv` (argv[0] an absolute path) with the given descriptors as its standard streams
/// (-1 keeps ours) and `extra_env` added to our environment. No other descriptor of ours is
/// inherited. Returns the process id, or -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& extra_env = {});

/// Waits for process `pid` to end; its exit status, or -1 when it did not exit normally.
int WaitFor(pid_t pid);

/// Ends process `pid`: SIGTERM, then SIGKILL if it is still there after `grace`, and reaps it.
/// Some programs can miss a SIGTERM altogether: OpenSSH's ssh checks its quit flag and then
/// blocks in poll(), so a signal that lands between the two is only seen on the next wake-up.
/// Returns what WaitFor returns.
int Stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

/// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// `length` random lower-case letters: passwords of test accounts, names that must not clash.
std::string RandomLetters(std::size_t length);

/// An exclusive flock on a file (created with mode 0600 when missing), taken at construction,
/// waiting for any other holder, and held for the object's lifetime. error() is empty once
/// the lock is held.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

/// Makes sure the local account `name` exists (no home directory, /bin/sh) and has `password`,
/// and keeps it so for the lifetime of the returned lease: test programs that sign in as the
/// same account (the same test built in two presets, run at once) take turns instead of
/// setting each other's password. Every test program that edits the account database goes
/// through here: the edits hold an exclusive lock shared by all of them, since useradd and
/// chpasswd fail, not wait, when another edit holds the database's own lock. On failure, the
/// failed command and what it said. The password is given on standard input and never
/// appears in the returned text.
std::expected<FileLock, std::string> LeaseLocalUser(const std::string& name,
                                                    std::string_view password);

/// Makes sure sshd's privilege-separation directory /run/sshd exists with mode 0755.
/// Returns an empty string on success, otherwise what failed.
std::string EnsureSshdRunDirectory();

}  // namespace kx::testing
