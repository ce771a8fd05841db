// kxd's metrics endpoint as an operator's scraper sees it: the kxd program with --metrics,
// scraped by the parser of Prometheus' own Python client (python3-prometheus-client), while the
// kx program attaches a tunnel, visitors come and go, and wrong or undecided sign-ins come in;
// and its health check as a load balancer asks it. Refusals by each limit are shown in process,
// where the limits can be set small (kxd_service_test, public_listeners_test).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kxd.h"
#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using Figures = std::map<std::string, double>;

constexpr const char* kPython = "/usr/bin/python3";

// Every sample of the endpoint at `address`, as prometheus_scrape.py prints them; empty (and a
// test failure) when the scrape or the parse failed.
Figures scrape(const std::string& address) {
  const testing::CommandResult done =
      testing::RunCommand({kPython, KX_PROMETHEUS_SCRAPE, "http://" + address + "/metrics"});
  EXPECT_TRUE(done.ok()) << done.output;
  if (!done.ok()) return {};
  Figures figures;
  std::istringstream lines(done.output);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    figures[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return figures;
}

// The figure `sample` of a scrape; -1 when it is not there.
double figure(const Figures& figures, const std::string& sample) {
  const auto it = figures.find(sample);
  return it == figures.end() ? -1 : it->second;
}

// Scrapes until `sample` shows `value`: for a figure that goes down once a visitor's end has
// been handled inside kxd, which nothing outside it can wait for. Each scrape is a process of
// its own, so the loop is paced by them. The last figure seen.
double scrapeUntil(const std::string& address, const std::string& sample, double value) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  double seen = -1;
  while ((seen = figure(scrape(address), sample)) != value &&
         std::chrono::steady_clock::now() < deadline) {
  }
  return seen;
}

// The health check's status line and body.
std::pair<std::string, std::string> health(const std::string& address) {
  const std::string response = testing::HttpGet(address, "/healthz").value_or("");
  return {response.substr(0, response.find("\r\n")), testing::HttpBody(response).value_or("")};
}

// One visitor of the echo tunnel at `address`: sends `size` bytes, half-closes and reads the
// echo to its end; true when every byte came back. The end comes only after kxd has counted
// the bytes of both directions.
bool echoVisit(const std::string& address, std::size_t size) {
  const std::string data = testing::RandomBytes(size);
  const testing::Fd visitor = testing::ConnectTcp(address);
  if (visitor.get() < 0) return false;
  bool sent = false;
  std::thread sender([&] {
    sent = testing::SendAll(visitor.get(), data) && ::shutdown(visitor.get(), SHUT_WR) == 0;
  });
  const std::optional<std::string> back = testing::ReadToEnd(visitor.get());
  sender.join();
  return sent && back == data;
}

TEST(KxdMetrics, ScrapedFiguresFollowTunnelsVisitorsAndSignIns) {
  if (testing::RunCommand({kPython, "-c", "import prometheus_client"}).status != 0) {
    GTEST_SKIP() << "python3-prometheus-client missing";
  }
  testing::TempDir dir;
  const std::string codes = dir.File("codes");
  Program kxd({KXD_BINARY, "--http", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--metrics",
               "127.0.0.1:0", "--host-key", dir.File("host_key"), "--codes", codes});
  const std::string origin = kxd.Line().value_or("").substr(10);
  ASSERT_TRUE(kxd.Line().value_or("").starts_with("ssh: 127.0.0.1:"));
  const std::string metrics_line = kxd.Line().value_or("");
  ASSERT_TRUE(metrics_line.starts_with("metrics: 127.0.0.1:")) << metrics_line;
  const std::string metrics = metrics_line.substr(9);

  Figures figures = scrape(metrics);
  EXPECT_EQ(figure(figures, R"(kxd_tunnels_attached{protocol="tcp"})"), 0);
  EXPECT_EQ(figure(figures, R"(kxd_sign_ins_total{result="granted"})"), 0);
  EXPECT_GT(figure(figures, "process_open_fds"), 0);
  EXPECT_GT(figure(figures, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(figure(figures, "process_cpu_seconds_total"), 0);
  using Answer = std::pair<std::string, std::string>;
  EXPECT_EQ(health(metrics), Answer("HTTP/1.1 200 OK", "ok\n"));

  // kx attaches a tunnel with a code: one sign-in, one handshake, one attach, one tunnel.
  const testing::TestCode code = testing::AddCode(codes, service::Protocol::kTcp);
  testing::LoopbackServer echo(testing::EchoHandler());
  Program kx(Program::KxCommand({"--server", origin, "tcp", echo.address()}),
             {.extra_env = {"KX_CODE=" + code.code}});
  const std::string address = testing::ConnectedAddress(kx.Line().value_or(""));
  ASSERT_FALSE(address.empty());
  figures = scrape(metrics);
  EXPECT_EQ(figure(figures, R"(kxd_tunnels_attached{protocol="tcp"})"), 1);
  EXPECT_EQ(figure(figures, R"(kxd_tunnels_attached{protocol="udp"})"), 0);
  EXPECT_EQ(figure(figures, R"(kxd_sign_ins_total{result="granted"})"), 1);
  EXPECT_EQ(figure(figures, R"(kxd_attaches_total{result="granted"})"), 1);
  EXPECT_EQ(figure(figures, "kxd_ssh_connections"), 1);

  // Visitors come and go; their bytes are counted each way.
  const std::vector<std::size_t> sizes = {1, 70000, 3 << 20};
  std::size_t bytes = 0;
  for (const std::size_t size : sizes) {
    EXPECT_TRUE(echoVisit(address, size)) << size;
    bytes += size;
  }
  const testing::Fd staying = testing::ConnectTcp(address);
  ASSERT_TRUE(testing::SendAll(staying.get(), "x"));
  char back = 0;
  ASSERT_EQ(::recv(staying.get(), &back, 1, MSG_WAITALL), 1);
  figures = scrape(metrics);
  EXPECT_EQ(figure(figures, "kxd_tcp_visitors_total"), sizes.size() + 1);
  EXPECT_GE(figure(figures, "kxd_tcp_visitors_connected"), 1);
  EXPECT_EQ(figure(figures, R"(kxd_relayed_bytes_total{direction="visitor_to_client"})"),
            bytes + 1);
  EXPECT_GE(figure(figures, R"(kxd_relayed_bytes_total{direction="client_to_visitor"})"), bytes);
  EXPECT_EQ(scrapeUntil(metrics, "kxd_tcp_visitors_connected", 1), 1) << "the others left";

  // A wrong code is refused; a sign-in while the codes file is malformed is undecided, and the
  // health check says why, until the file is mended.
  Program wrong(Program::KxCommand({"--server", origin, "tcp", echo.address()}),
                {.extra_env = {"KX_CODE=" + testing::UnissuedCode()}});
  EXPECT_EQ(wrong.Finish().status, 1);
  EXPECT_EQ(figure(scrape(metrics), R"(kxd_sign_ins_total{result="wrong_code"})"), 1);
  const std::string good = testing::ReadFile(codes);
  std::ofstream(codes, std::ios::app) << "not a line of codes\n";
  const auto [status, reason] = health(metrics);
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(reason.starts_with("codes unreadable: ")) << reason;
  Program undecided(Program::KxCommand({"--server", origin, "tcp", echo.address()}),
                    {.extra_env = {"KX_CODE=" + code.code}});
  EXPECT_NE(undecided.Finish().status, 0);
  EXPECT_EQ(figure(scrape(metrics), R"(kxd_sign_ins_total{result="undecided"})"), 1);
  std::ofstream(codes, std::ios::trunc) << good;
  EXPECT_EQ(health(metrics).first, "HTTP/1.1 200 OK");

  // kx goes: the tunnel is detached (counted before kxd says so) and its visitor closed.
  ASSERT_TRUE(kx.Signal(SIGINT));
  EXPECT_EQ(kx.Finish().status, 0);
  bool detached = false;
  while (!detached) {
    const std::optional<std::string> line = kxd.Line();
    if (!line) break;
    detached = line->starts_with("tunnel detached: tcp ");
  }
  EXPECT_TRUE(detached);
  figures = scrape(metrics);
  EXPECT_EQ(figure(figures, R"(kxd_tunnels_attached{protocol="tcp"})"), 0);
  EXPECT_EQ(figure(figures, R"(kxd_ssh_handshakes_total{result="completed"})"), 1);
  EXPECT_EQ(scrapeUntil(metrics, "kxd_tcp_visitors_connected", 0), 0);
  EXPECT_EQ(scrapeUntil(metrics, "kxd_ssh_connections", 0), 0);

  ASSERT_TRUE(kxd.Signal(SIGTERM));
  EXPECT_EQ(kxd.Wait(), 0);
}

}  // namespace
}  // namespace kx
