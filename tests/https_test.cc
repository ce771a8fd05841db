// The metadata lookup over real HTTPS, against kxd's metadata endpoint with a certificate from
// a test CA. The system does not trust that CA, so the lookup must fail; to show that a trusted
// certificate is accepted without touching the machine's trust store, a child process enters a
// private mount namespace, binds a bundle holding the test CA over the system's, and runs the
// lookups there (needs root; skipped otherwise). A small CONNECT proxy on 127.0.0.1 shows that
// HTTPS_PROXY is honoured: the lookup names a host that only the proxy can resolve.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/metadata.h"
#include "service/service.h"
#include "tests/support/async.h"
#include "tests/support/kxd.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// A name that no resolver knows; only the test proxy maps it to 127.0.0.1.
constexpr char kProxiedHost[] = "metadata.kx.test";

// Runs Connection for `origin` on a fresh io thread of its own.
Result<tunnel::ConnectionInfo> lookUp(const std::string& origin) {
  asio::io_context io;
  return kx::testing::RunToEnd(io, Connection(net::Context::Make(io.get_executor()), origin));
}

// The lookups inside the namespace, run by the child process that the outer test starts; it
// does nothing in a normal run.
TEST(HttpsInsideNamespace, TrustedCertificateAndProxy) {
  const char* origin = std::getenv("KX_HTTPS_ORIGIN");
  if (!origin) GTEST_SKIP() << "runs only inside the namespace test";
  const std::string want = std::getenv("KX_HTTPS_WANT_ADDRESS");
  auto direct = lookUp(origin);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Address, want);

  ::setenv("HTTPS_PROXY", std::getenv("KX_HTTPS_PROXY"), 1);
  auto proxied = lookUp(std::getenv("KX_HTTPS_PROXIED_ORIGIN"));
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->Address, want);
}

int run(const std::string& command) { return std::system(command.c_str()); }

// A test CA and a certificate for 127.0.0.1 and the proxied name, made with openssl.
struct Certificates {
  explicit Certificates(const kx::testing::TempDir& dir)
      : ca(dir.File("ca.pem")), cert(dir.File("server.pem")), key(dir.File("server.key")) {
    const std::string ca_key = dir.File("ca.key"), csr = dir.File("server.csr"),
                      ext = dir.File("ext.cnf");
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:" << kProxiedHost << "\n";
    const std::string quiet = " >/dev/null 2>&1";
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
             " -subj /CN=kx-test-ca -keyout " +
             ca_key + " -out " + ca + quiet) == 0 &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=kx-test"
             " -keyout " +
             key + " -out " + csr + quiet) == 0 &&
         run("openssl x509 -req -days 1 -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
             " -CAcreateserial -extfile " + ext + " -out " + cert + quiet) == 0;
  }
  std::string ca, cert, key;
  bool ok = false;
};

// A CONNECT proxy (RFC 9110 §9.3.6) on 127.0.0.1 that serves one tunnel at a time on a thread
// of its own, maps kProxiedHost to 127.0.0.1 and records each request line.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      tunnel(client);
      ::close(client);
    }
  }

  void tunnel(int client) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head.push_back(c);
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    std::istringstream words(line);
    std::string method, authority;
    words >> method >> authority;
    std::string host = authority.substr(0, authority.rfind(':'));
    int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
    if (method != "CONNECT" || (host != kProxiedHost && host != "127.0.0.1")) {
      const std::string refused = "HTTP/1.1 403 Forbidden\r\n\r\n";
      (void)!::write(client, refused.data(), refused.size());
      return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(server);
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, established.data(), established.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, 10000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
        open = n > 0 && ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(server);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// kxd with its metadata endpoint on HTTPS, served by the endpoint's own threads while `io`
// runs on a thread of its own.
struct HttpsKxd {
  HttpsKxd(const kx::testing::TempDir& dir, const Certificates& certificates)
      : work(asio::make_work_guard(io)) {
    service::ServiceConfig config = kx::testing::TestConfig(dir);
    config.tls_cert = certificates.cert;
    config.tls_key = certificates.key;
    auto started = service::Service::Start(io.get_executor(), config);
    EXPECT_TRUE(started) << started.error().message();
    if (started) service = std::move(*started);
    thread = std::thread([this] { io.run(); });
  }
  ~HttpsKxd() {
    asio::post(io, [this] {
      if (service) service->Stop();
      work.reset();
    });
    thread.join();
  }
  std::string port() const {
    std::string origin = service->metadata_origin();
    return origin.substr(origin.rfind(':') + 1);
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<service::Service> service;
  std::thread thread;
};

TEST(Https, AnUntrustedCertificateMakesTheMetadataUnavailable) {
  kx::testing::TempDir dir;
  Certificates certificates(dir);
  ASSERT_TRUE(certificates.ok) << "openssl could not make the test certificates";
  HttpsKxd kxd(dir, certificates);
  ASSERT_TRUE(kxd.service);
  EXPECT_EQ(lookUp("https://127.0.0.1:" + kxd.port()), Fail("connection metadata unavailable"));
}

TEST(Https, ATrustedCertificateIsAcceptedDirectlyAndThroughTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (!std::filesystem::exists(kSystemBundle)) GTEST_SKIP() << "no system CA bundle";
  kx::testing::TempDir dir;
  Certificates certificates(dir);
  ASSERT_TRUE(certificates.ok) << "openssl could not make the test certificates";
  HttpsKxd kxd(dir, certificates);
  ASSERT_TRUE(kxd.service);
  ConnectProxy proxy;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string origin = "https://127.0.0.1:" + kxd.port();
  const std::string proxied = "https://" + std::string(kProxiedHost) + ":" + kxd.port();
  const std::string want = kxd.service->ssh_address();
  const std::string proxy_url = proxy.url();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the child's view of the file system changes, and it ends with the child.
    bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount(certificates.ca.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
    if (!entered) ::_exit(77);
    ::setenv("KX_HTTPS_ORIGIN", origin.c_str(), 1);
    ::setenv("KX_HTTPS_PROXIED_ORIGIN", proxied.c_str(), 1);
    ::setenv("KX_HTTPS_WANT_ADDRESS", want.c_str(), 1);
    ::setenv("KX_HTTPS_PROXY", proxy_url.c_str(), 1);
    ::unsetenv("https_proxy");
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=HttpsInsideNamespace.*", nullptr);
    ::_exit(78);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lookups inside the namespace failed (see above)";
  // Exactly one tunnel went through the proxy: the lookup of the name only it can resolve.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + std::string(kProxiedHost) +
                                                       ":" + kxd.port() + " HTTP/1.1"});
}

}  // namespace
}  // namespace kx::client
