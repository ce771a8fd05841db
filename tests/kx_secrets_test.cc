// The tunnel code in the memory of kx's processes: how many copies of it the foreground, the
// launcher and the background child hold while they wait (read through /proc/PID/mem, as a
// core file would show them), and that another process of the same user reads none of it. The
// code is made here and reaches kx through its environment only. Linux only: Wine's processes
// keep the loader's copy of the environment.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using testing::Program;

// Where a process keeps the copies of a text: in its initial environment block (which
// /proc/PID/environ shows) and anywhere else in its memory.
struct Copies {
  std::size_t in_environment = 0;
  std::size_t elsewhere = 0;
  friend bool operator==(const Copies&, const Copies&) = default;
};

std::ostream& operator<<(std::ostream& out, const Copies& copies) {
  return out << copies.in_environment << " in the environment block, " << copies.elsewhere
             << " elsewhere";
}

// Fields 50 and 51 of /proc/PID/stat: where the initial environment block begins and ends.
std::optional<std::pair<std::uint64_t, std::uint64_t>> environmentBlock(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  std::vector<std::string> values = {"", "", ""};  // fields 1 to 2 stand before the name's end
  while (fields >> field) values.push_back(field);
  if (values.size() < 52) return std::nullopt;
  return std::pair{std::stoull(values[50]), std::stoull(values[51])};
}

// Counts the copies of `text` in the readable memory of process `pid`; nullopt when that memory
// cannot be read (it takes the right to trace the process). Regions beyond 1 GiB are left out:
// only a sanitizer's shadow memory is that large, and it holds no data.
std::optional<Copies> copiesIn(pid_t pid, const std::string& text) {
  const auto block = environmentBlock(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  const testing::Fd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!block || memory.get() < 0) return std::nullopt;
  Copies copies;
  std::istringstream maps(testing::ReadFile(proc + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    std::uint64_t begin = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) != 3) continue;
    if (permissions[0] != 'r' || end - begin > (std::uint64_t{1} << 30)) continue;
    std::string bytes(end - begin, '\0');
    const ssize_t got =
        ::pread(memory.get(), bytes.data(), bytes.size(), static_cast<off_t>(begin));
    if (got <= 0) continue;  // [vvar] and the like
    bytes.resize(static_cast<std::size_t>(got));
    for (std::size_t at = bytes.find(text); at != std::string::npos;
         at = bytes.find(text, at + 1)) {
      const std::uint64_t address = begin + at;
      (address >= block->first && address < block->second ? copies.in_environment
                                                          : copies.elsewhere)++;
    }
  }
  return copies;
}

// The pid of the one child of process `pid`.
pid_t onlyChild(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::istringstream children(testing::ReadFile("/proc/" + id + "/task/" + id + "/children"));
  pid_t child = -1;
  children >> child;
  return child;
}

// Copies that are not kx's own: the sanitizers' runtime reads /proc/self/environ once as the
// process starts and keeps what it read, the code of KX_CODE among it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRuntimeCopies = 1;
#else
constexpr std::size_t kRuntimeCopies = 0;
#endif

// A tunnel code of the right form that no service has issued, and the part of it that is
// searched for: its last 16 characters, which survive where an allocator reuses the start of
// a freed copy for its own bookkeeping.
struct TestCode {
  std::string code = testing::UnissuedCode();
  std::string tail = code.substr(code.size() - 16);
};

// While kx waits (the foreground in its metadata lookup, the launcher for the child's report,
// the child in its lookup), the foreground and the child hold the code once, in the Config of
// their run, and no longer in their environment; the launcher holds it only where the user
// put it, in its environment, which it leaves as it found it.
TEST(KxSecrets, EachProcessHoldsTheCodeOnlyWhereItMust) {
  if (testing::KxIsWindowsProgram()) GTEST_SKIP() << "Wine's processes keep the loader's memory";
  const TestCode code;
  testing::TempDir dir;
  {
    SCOPED_TRACE("the foreground");
    testing::LoopbackServer silent(testing::SilentHandler());
    Program kx(Program::KxCommand(testing::KxArgsAgainst(silent)),
               {.extra_env = {"KX_CODE=" + code.code}});
    // The target's check, then the lookup, which is never answered.
    ASSERT_TRUE(silent.WaitForAccepted(2));
    const std::optional<Copies> copies = copiesIn(kx.pid(), code.tail);
    if (!copies) GTEST_SKIP() << "reading another process's memory takes CAP_SYS_PTRACE";
    EXPECT_EQ(*copies, (Copies{.in_environment = 0, .elsewhere = 1 + kRuntimeCopies}));
    ASSERT_TRUE(kx.Signal(SIGINT));
    EXPECT_EQ(kx.Finish().status, 0);
  }
  {
    SCOPED_TRACE("the launcher and its child");
    testing::LoopbackServer silent(testing::SilentHandler());
    const std::string log = dir.File("kx.log");
    Program launcher(
        Program::KxCommand(testing::KxArgsAgainst(silent, {"--background", "--log", log})),
        {.extra_env = {"KX_CODE=" + code.code}});
    // The launcher's check of the target, the child's, then the child's lookup.
    ASSERT_TRUE(silent.WaitForAccepted(3));
    EXPECT_EQ(copiesIn(launcher.pid(), code.tail),
              (Copies{.in_environment = 1, .elsewhere = kRuntimeCopies}));
    const pid_t child = onlyChild(launcher.pid());
    ASSERT_GT(child, 0);
    EXPECT_EQ(copiesIn(child, code.tail),
              (Copies{.in_environment = 0, .elsewhere = 1 + kRuntimeCopies}));
    ASSERT_TRUE(launcher.Signal(SIGINT));
    const Program::Finished finished = launcher.Finish();
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, "background start failed; see " + log + "\n");
    EXPECT_EQ(testing::ReadFile(log).find(code.tail), std::string::npos);
  }
}

// An unprivileged user for kx and the reader of its memory when the test runs as root, which
// reads every process's memory anyway.
constexpr uid_t kNobody = 65534;

// What a process of kx's user finds when it opens `path` (a file of /proc/PID/) for reading:
// 0 when it opens, EACCES or another errno when it does not. Run in a process of its own, which
// takes the unprivileged user first when this one is root.
int openAsKxsUser(const std::string& path) {
  const pid_t reader = ::fork();
  if (reader == 0) {
    // Only system calls between fork and _exit: this process has threads.
    if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                             ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
                             ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)) {
      ::_exit(255);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (reader < 0 || ::waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// kx run as the user of openAsKxsUser: through setpriv as that user when the test runs as root,
// from a copy in `dir` (which that user may enter), since the build tree may lie below a
// directory only root can enter (a checkout in a fresh mktemp -d is one).
std::vector<std::string> kxCommandAsKxsUser(const testing::TempDir& dir,
                                            std::vector<std::string> args) {
  std::vector<std::string> command = Program::KxCommand(std::move(args));
  if (::geteuid() == 0) {
    const std::string copy = dir.File("kx");
    fs::copy_file(command[0], copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    command[0] = copy;
    const std::string id = std::to_string(kNobody);
    command.insert(command.begin(),
                   {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  return command;
}

// Once kx holds a code it is not dumpable: another process of the same user can no longer open
// its environment (where the launcher keeps KX_CODE) or its memory, as a debugger attaching to
// it would. A kx without a code stays open to them.
TEST(KxSecrets, AProcessThatHoldsTheCodeIsClosedToTheUsersOtherProcesses) {
  if (testing::KxIsWindowsProgram()) GTEST_SKIP() << "a Windows process is shielded otherwise";
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "as root the test needs setpriv to run kx as another user";
  }
  const TestCode code;
  testing::TempDir dir;
  // The launcher's log lies in a directory that kx's user may write.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path.c_str(), kNobody, kNobody), 0);
  }
  const std::string log = dir.File("kx.log");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::size_t connections;  // to the silent server once kx waits
    bool closed;
  };
  const std::vector<Case> cases = {
      {"an anonymous foreground", {}, {}, 2, false},
      {"a foreground with KX_CODE", {}, {"KX_CODE=" + code.code}, 2, true},
      {"a launcher with KX_CODE",
       {"--background", "--log", log},
       {"KX_CODE=" + code.code},
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer silent(testing::SilentHandler());
    Program kx(kxCommandAsKxsUser(dir, testing::KxArgsAgainst(silent, c.flags)),
               {.extra_env = c.env});
    ASSERT_TRUE(silent.WaitForAccepted(c.connections));
    const std::string proc = "/proc/" + std::to_string(kx.pid());
    EXPECT_EQ(openAsKxsUser(proc + "/environ"), c.closed ? EACCES : 0);
    if (c.closed) {
      EXPECT_EQ(openAsKxsUser(proc + "/mem"), EACCES);
    }
    ASSERT_TRUE(kx.Signal(SIGINT));
    EXPECT_EQ(kx.Finish().status, c.flags.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace kx
