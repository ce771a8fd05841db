// The kxd program as people and scripts use it: `kxd code new`, the two start-up lines with
// the bound ports, and a clean stop on SIGTERM and SIGINT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "service/codes.h"
#include "tests/kxd_test_support.h"
#include "tunnel/code.h"
#include "tunnel/connection_info.h"

namespace kx::service::test {
namespace {

// The port after `prefix` in `line`, when the line is exactly the prefix and a port 1..65535.
std::string portAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) return "";
  const std::string port = line.substr(prefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return std::stoi(port) <= 65535 ? port : "";
}

// Runs kxd with `args`; its standard output comes back through a pipe.
class Kxd {
 public:
  explicit Kxd(std::vector<std::string> args) {
    args.insert(args.begin(), KXD_BINARY);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, KXD_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Kxd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // The next line of standard output without its line feed; empty at the end.
  std::string Line() {
    char buffer[4096];
    if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Sends `signal` (none: 0) and returns the exit status, or -1 for a death by signal.
  int Finish(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(KxdProgramTest, CodeNewPrintsTheCodeOnceAndStoresItsHash) {
  TempDir dir;
  const std::string codes = dir.File("codes");
  Kxd make({"code", "new", "udp", "--codes", codes});
  const std::string code = make.Line();
  EXPECT_EQ(make.Line(), "") << "the code alone on one line";
  EXPECT_EQ(make.Finish(), 0);
  const auto hash = tunnel::CodeHash(code);
  ASSERT_TRUE(hash) << "kxd printed no valid code";
  auto entries = ReadCodes(codes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].hash, *hash);
  EXPECT_EQ((*entries)[0].protocol, Protocol::kUdp);
  std::ifstream in(codes);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(code), std::string::npos) << "the codes file holds the code";

  Kxd wrong({"code", "new", "ssh", "--codes", codes});
  EXPECT_EQ(wrong.Line(), "");
  EXPECT_EQ(wrong.Finish(), 2);
}

TEST(KxdProgramTest, PrintsBoundEndpointsAndStopsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    Kxd kxd({"--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--host-key", dir.File("host_key"),
             "--codes", dir.File("codes"), "--public-host", "tunnel.test"});
    const std::string metadata = kxd.Line();
    const std::string http_port = portAfter(metadata, "metadata: http://127.0.0.1:");
    ASSERT_NE(http_port, "") << metadata;
    const std::string origin = "http://127.0.0.1:" + http_port;
    const std::string ssh = kxd.Line();
    const std::string ssh_port = portAfter(ssh, "ssh: 127.0.0.1:");
    ASSERT_NE(ssh_port, "") << ssh;

    httplib::Client client(origin);
    auto response = client.Get("/api/connection");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto info = tunnel::DecodeConnectionInfoStrict(response->body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Address, "tunnel.test:" + ssh_port);
    EXPECT_EQ(info->PublicDomain, "tunnel.test");

    EXPECT_EQ(kxd.Finish(signal), 0) << "signal " << signal;
  }
}

}  // namespace
}  // namespace kx::service::test
