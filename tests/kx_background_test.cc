// kx --background end to end: the built kx program as a user runs it, against kxd, with its
// child left serving or stopped. Codes are made at run time and reach kx only through its
// environment.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/code.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kx-background-e2e-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A code that no service has issued, made from random bytes.
std::string randomCode() {
  std::random_device device;
  std::array<std::uint8_t, kx::tunnel::kCodeSecretBytes> secret{};
  for (auto& byte : secret) byte = static_cast<std::uint8_t>(device());
  return kx::tunnel::CodeFromSecret(secret);
}

// A program run with its standard output and standard error on pipes.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args,
          const std::vector<std::string>& environment) {
    args.insert(args.begin(), path);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = ::fdopen(out[0], "r");
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output without its line feed; empty at the end.
  std::string Line() {
    char buffer[4096];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return "";
    std::string line(buffer);
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  // Waits for the end of both streams and of the process; -1 for a death by signal.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result Finish() {
    Result result{-1, {}, {}};
    for (std::string line = Line(); !line.empty() || !std::feof(out_); line = Line()) {
      result.out += line + "\n";
    }
    char buffer[4096];
    for (ssize_t size; (size = ::read(err_, buffer, sizeof buffer)) > 0;) {
      result.err.append(buffer, static_cast<std::size_t>(size));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int err_ = -1;
};

// This process's environment with `extra` entries added.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// kxd on loopback with ports chosen by the system.
struct Service {
  explicit Service(const TempDir& dir)
      : kxd(KXD_BINARY,
            {"--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--host-key",
             (dir.path() / "host_key").string(), "--codes", (dir.path() / "codes").string()},
            environmentWith({})) {
    const std::string metadata = kxd.Line();
    if (metadata.starts_with("metadata: ")) origin = metadata.substr(10);
    kxd.Line();  // the SSH endpoint
  }
  Program kxd;
  std::string origin;
};

// A loopback TCP listener on a port chosen by the system.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::string target;
};

TEST(KxBackground, AFailedStartNamesTheReasonAndTheLog) {
  TempDir temp;
  Service service(temp);
  ASSERT_FALSE(service.origin.empty());
  Listener target;
  const std::string code = randomCode();
  Program kx(KX_BINARY, {"--background", "--server", service.origin, "tcp", target.target},
             environmentWith({"KX_CODE=" + code, "TMPDIR=" + temp.path().string()}));
  const Program::Result result = kx.Finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");

  const fs::path directory = temp.path() / "zelvarin-tunnel";
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(directory)) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string prefix = "background start failed: ";
  const std::string suffix = " (log: " + logs[0].string() + ")\n";
  ASSERT_TRUE(result.err.starts_with(prefix) && result.err.ends_with(suffix)) << result.err;
  const std::string reason =
      result.err.substr(prefix.size(), result.err.size() - prefix.size() - suffix.size());
  const std::string log = readFile(logs[0]);
  EXPECT_TRUE(log.ends_with(reason + "\n")) << log;
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find(code.substr(4)), std::string::npos);
}

}  // namespace
