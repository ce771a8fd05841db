#include "service/metadata_server.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "tests/support/kxd.h"

namespace kx::service {
namespace {

using kx::testing::TempDir;

constexpr char kBody[] = R"({"address":"127.0.0.1:2222","host_key":"AAAA","public_domain":"x"})";

// Writes a self-signed P-256 certificate for IP 127.0.0.1 and its key as PEM files.
bool writeSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    ok = san != nullptr && X509_add_ext(cert, san, -1) == 1;
    X509_EXTENSION_free(san);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

MetadataOptions options(std::uint16_t port, std::string cert = "", std::string key = "",
                        std::string body = kBody) {
  MetadataOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.tls_cert = std::move(cert);
  o.tls_key = std::move(key);
  o.body = std::move(body);
  return o;
}

// The exchanges every endpoint must get right, plain or TLS.
void checkExchanges(httplib::Client& client) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/connection", 200},
      {"GET", "/api/connection/", 404},
      {"GET", "/", 404},
      {"GET", "/api", 404},
      {"POST", "/api/connection", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto response =
        std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, kBody);
      EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    }
  }
  // A request body beyond the bound is refused, not read.
  auto large = client.Post("/api/connection", std::string(64 * 1024, 'x'), "text/plain");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
}

TEST(MetadataServerTest, PlainHttpOnAnyFreePort) {
  auto server = MetadataServer::Start(options(0));
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_NE((*server)->port(), 0);
  EXPECT_EQ((*server)->origin(), "http://127.0.0.1:" + std::to_string((*server)->port()));
  httplib::Client client((*server)->origin());
  checkExchanges(client);

  // The bound port is taken: a second server on it fails to start.
  auto clash = MetadataServer::Start(options((*server)->port()));
  EXPECT_FALSE(clash);
  (*server)->Stop();
  EXPECT_FALSE(client.Get("/api/connection")) << "a stopped server answers nothing";
}

TEST(MetadataServerTest, HttpsWithCertificateAndKey) {
  TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  ASSERT_TRUE(writeSelfSigned(cert, key));
  auto server = MetadataServer::Start(options(0, cert, key));
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->origin(), "https://127.0.0.1:" + std::to_string((*server)->port()));
  httplib::Client client((*server)->origin());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  checkExchanges(client);

  // Plain HTTP to the TLS port gets no answer.
  httplib::Client plain("http://127.0.0.1:" + std::to_string((*server)->port()));
  auto response = plain.Get("/api/connection");
  EXPECT_FALSE(response && response->status == 200);

  EXPECT_FALSE(MetadataServer::Start(options(0, cert))) << "a certificate without a key";
  EXPECT_FALSE(MetadataServer::Start(options(0, dir.File("missing"), key)));
}

// A renewed certificate and key, written over the old files, serve the connections after a
// reload; a reload whose key cannot be loaded changes nothing.
TEST(MetadataServerTest, ReloadTakesARenewedCertificate) {
  TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  const std::string old_cert = dir.File("old_cert.pem");
  ASSERT_TRUE(writeSelfSigned(old_cert, key));
  std::filesystem::copy_file(old_cert, cert);
  auto server = MetadataServer::Start(options(0, cert, key));
  ASSERT_TRUE(server) << server.error().message();
  const auto trusting = [&](const std::string& ca) {
    httplib::Client client((*server)->origin());
    client.set_ca_cert_path(ca.c_str());
    client.enable_server_certificate_verification(true);
    auto response = client.Get("/api/connection");
    return response && response->status == 200;
  };
  EXPECT_TRUE(trusting(old_cert));

  ASSERT_TRUE(writeSelfSigned(cert, key));  // the renewal
  EXPECT_TRUE(trusting(old_cert)) << "the renewed certificate was taken before the reload";
  MetadataLimits limits;
  ASSERT_TRUE((*server)->Reload(limits, cert, key));
  EXPECT_TRUE(trusting(cert));
  EXPECT_FALSE(trusting(old_cert)) << "the old certificate is still served";

  EXPECT_FALSE((*server)->Reload(limits, cert, dir.File("missing")));
  EXPECT_TRUE(trusting(cert)) << "a failed reload changed the certificate";
}

// A blocking loopback connection to `port` whose reads give up after 10 s.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, n);
  }
  ::close(fd);
  return out;
}

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

TEST(MetadataServerTest, RequestHeadIsBounded) {
  auto o = options(0);
  o.limits.max_head = 1024;
  o.metrics = std::make_shared<Metrics>();
  auto server = MetadataServer::Start(o);
  ASSERT_TRUE(server);
  const std::string request = "GET /api/connection HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::size_t padding;  // bytes of one extra header's value
    std::string status;
  };
  // The head is the request, "X: " with the padding and its line end, then the blank line.
  const std::size_t fixed = request.size() + 3 + 2 + 2;
  for (const Case& c : {Case{0, "HTTP/1.1 200 OK"}, Case{1024 - fixed, "HTTP/1.1 200 OK"},
                        Case{1025 - fixed, "HTTP/1.1 431 Request Header Fields Too Large"},
                        Case{1 << 20, "HTTP/1.1 431 Request Header Fields Too Large"}}) {
    SCOPED_TRACE(c.padding);
    const int fd = connectTo((*server)->port());
    sendAll(fd, request + "X: " + std::string(c.padding, 'p') + "\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    const std::string response = readToEnd(fd);
    EXPECT_EQ(statusLine(response), c.status);
    if (c.status.ends_with("200 OK")) {
      EXPECT_TRUE(response.ends_with(kBody));
    }
  }
  EXPECT_EQ(o.metrics->refusals(Limit::kMetadataHead), 2u);
}

// Clients that trickle their request hold a connection place until the deadline and nothing
// more: others are answered meanwhile, and the trickling ones are cut off.
TEST(MetadataServerTest, SlowClientsAreCutOffAndHoldNobodyUp) {
  auto o = options(0);
  o.limits.request_deadline = std::chrono::milliseconds(300);
  auto server = MetadataServer::Start(o);
  ASSERT_TRUE(server);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connectTo((*server)->port()));
    sendAll(slow.back(), "GET /api/conn");
  }
  httplib::Client client((*server)->origin());
  auto response = client.Get("/api/connection");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  for (int fd : slow) EXPECT_EQ(readToEnd(fd), "") << "cut off without an answer";
}

// What a connection receives until it ends, and whether the server ended it (rather than the
// 10 s of patience running out).
std::pair<std::string, bool> readUntilClosed(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  const bool closed = n == 0 || errno == ECONNRESET;
  ::close(fd);
  return {out, closed};
}

// Stop ends every connection in flight, whatever it waits for, and returns once they have
// ended: a head half read, a TLS handshake not begun, an answer sent whose client has not
// closed yet.
TEST(MetadataServerTest, StopEndsEveryConnectionInFlight) {
  TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  ASSERT_TRUE(writeSelfSigned(cert, key));
  struct Case {
    const char* what;
    bool tls;
    std::string sent;
    bool answered;  // the answer comes before the stop
  };
  const Case cases[] = {
      {"half a head", false, "GET /api/conn", false},
      {"TLS handshake not begun", true, "", false},
      {"answered, client still there", false, "GET /api/connection HTTP/1.1\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = c.tls ? options(0, cert, key) : options(0);
    o.limits.request_deadline = std::chrono::hours(1);
    auto server = MetadataServer::Start(o);
    ASSERT_TRUE(server);
    const int fd = connectTo((*server)->port());
    sendAll(fd, c.sent);
    std::string answer;
    if (c.answered) {
      char buffer[4096];
      while (!answer.ends_with(kBody)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        answer.append(buffer, n);
      }
    } else {
      // The endpoint accepts in order: once a later client has its answer, this connection is
      // being served.
      httplib::Client later((*server)->origin());
      if (c.tls) later.set_ca_cert_path(cert.c_str());
      auto response = later.Get("/api/connection");
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
    }
    (*server)->Stop();
    const auto [rest, closed] = readUntilClosed(fd);
    EXPECT_TRUE(closed) << "the connection outlived the stop";
    EXPECT_EQ(rest, "");
    EXPECT_EQ(statusLine(answer), c.answered ? "HTTP/1.1 200 OK" : "");
  }
}

TEST(MetadataServerTest, ConnectionsAreCapped) {
  auto o = options(0);
  o.limits.connections = {.begin = 2, .rate_percent = 0, .full = 2, .per_source = 2};
  o.limits.request_deadline = std::chrono::milliseconds(300);
  o.metrics = std::make_shared<Metrics>();
  auto server = MetadataServer::Start(o);
  ASSERT_TRUE(server);
  const int first = connectTo((*server)->port());
  const int second = connectTo((*server)->port());
  sendAll(first, "GET ");
  sendAll(second, "GET ");
  // Both places are taken: the third is closed at once, although its request is complete.
  const int third = connectTo((*server)->port());
  sendAll(third, "GET /api/connection HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(third), "");
  // All from one address, which holds its whole share.
  EXPECT_EQ(o.metrics->refusals(Limit::kMetadataConnectionsPerSource), 1u);
  EXPECT_EQ(o.metrics->refusals(Limit::kMetadataConnections), 0u);
  // The deadline frees both places.
  EXPECT_EQ(readToEnd(first), "");
  EXPECT_EQ(readToEnd(second), "");
  httplib::Client client((*server)->origin());
  std::optional<int> status;
  // The server may not have seen the closes yet when the next client comes.
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    auto response = client.Get("/api/connection");
    if (response) status = response->status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace kx::service
