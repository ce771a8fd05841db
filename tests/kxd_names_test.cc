// http tunnels by name, end to end: the real kxd with a domain and a test certificate for
// *.tunnel.test, the real kx attaching http tunnels to loopback web servers, and curl visiting
// https://NAME.tunnel.test:PORT (resolved to 127.0.0.1) and trusting the test CA.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

using testing::CommandResult;
using testing::Kxd;
using testing::Program;
using testing::RunCommand;

const std::string kDomain = "tunnel.test";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A test CA and a certificate for *.tunnel.test, made with openssl.
struct Certificates {
  explicit Certificates(const testing::TempDir& dir)
      : ca(dir.File("ca.pem")), cert(dir.File("names.pem")), key(dir.File("names.key")) {
    const std::string ca_key = dir.File("ca.key"), csr = dir.File("names.csr"),
                      ext = dir.File("ext.cnf");
    std::ofstream(ext) << "subjectAltName=DNS:*." << kDomain << "\n";
    const auto run = [](const std::string& command) {
      return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
             " -subj /CN=kx-test-ca -keyout " +
             ca_key + " -out " + ca) &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=names"
             " -keyout " +
             key + " -out " + csr) &&
         run("openssl x509 -req -days 1 -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
             " -CAcreateserial -extfile " + ext + " -out " + cert);
  }
  std::string ca, cert, key;
  bool ok = false;
};

// kxd serving http tunnels by name on an HTTPS port of its own choosing.
struct NamedKxd {
  // `plain`: also a plain HTTP listener, which redirects when `redirect`.
  explicit NamedKxd(const testing::TempDir& dir, bool plain = false, bool redirect = true)
      : body_file(dir.File("body")),
        head_file(dir.File("head")),
        certificates(dir),
        kxd(dir.path, "127.0.0.1:0", "127.0.0.1:0", flags(certificates, plain, redirect)) {
    std::optional<std::string> line = kxd.program.Line();
    if (line && line->starts_with("https: ")) port = line->substr(7);
    if (plain) line = kxd.program.Line();
    if (plain && line && line->starts_with("http: ")) plain_port = line->substr(6);
  }
  static std::vector<std::string> flags(const Certificates& certificates, bool plain,
                                        bool redirect) {
    std::vector<std::string> all = {"--http-domain",  kDomain,           "--https-listen",
                                    "127.0.0.1:0",    "--http-tls-cert", certificates.cert,
                                    "--http-tls-key", certificates.key};
    if (plain) {
      all.insert(all.end(), {"--http-listen", "127.0.0.1:0"});
      if (!redirect) all.push_back("--http-redirect=false");
    }
    return all;
  }
  // `kxd code new http --name NAME`: the code (read into memory only), or kxd's complaint.
  CommandResult NewCode(const std::string& name) const {
    return RunCommand({KXD_BINARY, "code", "new", "http", "--codes", kxd.codes, "--name", name});
  }
  std::string Url(const std::string& name, const std::string& path = "/") const {
    return "https://" + name + "." + kDomain + ":" + port + path;
  }
  // What curl received for a GET of `name`'s `path`: the response head and the body, byte
  // for byte; both empty when it failed.
  struct Response {
    std::string head;
    std::string body;
    std::string version;  // of HTTP, as curl spoke it
  };
  Response Get(const std::string& name, const std::string& path = "/",
               const std::vector<std::string>& extra = {}) const {
    return Fetch(Url(name, path), name + "." + kDomain, port, extra);
  }
  // The same over plain HTTP.
  Response GetPlain(const std::string& name, const std::string& path = "/") const {
    const std::string host = name + "." + kDomain;
    return Fetch("http://" + host + ":" + plain_port + path, host, plain_port, {});
  }
  // `url`, with `host` on port `at` resolved to 127.0.0.1.
  Response Fetch(const std::string& url, const std::string& host, const std::string& at,
                 const std::vector<std::string>& extra) const {
    std::vector<std::string> command = {"/usr/bin/curl",
                                        "-sS",
                                        "-o",
                                        body_file,
                                        "-D",
                                        head_file,
                                        "--max-time",
                                        "60",
                                        "--cacert",
                                        certificates.ca,
                                        "--resolve",
                                        host + ":" + at + ":127.0.0.1",
                                        url};
    command.insert(command.end(), extra.begin(), extra.end());
    command.insert(command.end(), {"-w", "%{http_version}"});
    CommandResult result = RunCommand(command);
    if (!result.ok()) return {};
    return {readFile(head_file), readFile(body_file), std::move(result.output)};
  }

  // What openssl said (kxd's answer after its lines on the handshake) to `request`, sent as it
  // is over TLS to `name`, once kxd ended the connection (60 s at most).
  std::string Raw(const std::string& name, const std::string& request) const {
    return RunCommand({"/usr/bin/timeout", "60", "/usr/bin/openssl", "s_client", "-quiet",
                       "-connect", "127.0.0.1:" + port, "-servername", name + "." + kDomain,
                       "-CAfile", certificates.ca, "-verify_return_error"},
                      request)
        .output;
  }

  std::string body_file, head_file;
  Certificates certificates;
  Kxd kxd;
  std::string port;
  std::string plain_port;
};

// A web server that answers each request with its own body (Content-Length), one request per
// connection.
testing::LoopbackServer::Handler EchoBodyHandler() {
  return [](int connection, int) {
    std::string request;
    char buffer[65536];
    std::size_t want = std::string::npos;
    for (;;) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        const auto length = request.find("Content-Length: ");
        if (length == std::string::npos || length > end) return;
        want = end + 4 + std::stoul(request.substr(length + 16));
      }
      if (want != std::string::npos && request.size() >= want) break;
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count <= 0) return;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    testing::SendAll(connection,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(connection, SHUT_WR);
    while (::read(connection, buffer, sizeof buffer) > 0) {
    }
  };
}

// A keep-alive web server that keeps every byte each connection received. It answers each
// request (a Content-Length or chunked body, or none) with the request's number on its
// connection, and closes after one with "Connection: close". It declines an upgrade with a
// 200 and keeps the connection.
struct RecordingServer {
  RecordingServer() : server(handler(log)) {}
  struct Log {
    std::mutex mutex;
    std::vector<std::string> connections;
  };
  // What each connection received so far, of those that received anything (kx connects once
  // to check its target before it is a tunnel).
  std::vector<std::string> Connections() {
    std::lock_guard lock(log->mutex);
    std::vector<std::string> some;
    for (const std::string& received : log->connections) {
      if (!received.empty()) some.push_back(received);
    }
    return some;
  }
  static testing::LoopbackServer::Handler handler(std::shared_ptr<Log> log) {
    return [log](int connection, int) {
      std::size_t index = 0;
      {
        std::lock_guard lock(log->mutex);
        index = log->connections.size();
        log->connections.emplace_back();
      }
      std::string unread;
      int answered = 0;
      char buffer[65536];
      for (;;) {
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) return;
        unread.append(buffer, static_cast<std::size_t>(count));
        {
          std::lock_guard lock(log->mutex);
          log->connections[index].append(buffer, static_cast<std::size_t>(count));
        }
        for (;;) {
          const auto end = unread.find("\r\n\r\n");
          if (end == std::string::npos) break;
          const std::string head = unread.substr(0, end + 4);
          std::size_t whole = head.size();
          if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
            // The last chunk, then the trailer section up to its empty line.
            const auto last = unread.find("\r\n0\r\n", end + 2);
            if (last == std::string::npos || unread.size() < last + 7) break;
            if (unread.compare(last + 5, 2, "\r\n") == 0) {
              whole = last + 7;
            } else {
              const auto trailers = unread.find("\r\n\r\n", last + 5);
              if (trailers == std::string::npos) break;
              whole = trailers + 4;
            }
          } else if (const auto length = head.find("Content-Length: ");
                     length != std::string::npos) {
            whole += std::stoul(head.substr(length + 16));
            if (unread.size() < whole) break;
          }
          unread.erase(0, whole);
          const std::string number = std::to_string(++answered);
          if (!testing::SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                std::to_string(number.size()) + "\r\n\r\n" +
                                                number)) {
            return;
          }
          if (head.find("Connection: close") != std::string::npos) return;
        }
      }
    };
  }
  std::shared_ptr<Log> log = std::make_shared<Log>();
  testing::LoopbackServer server;
};

// kx serving `target` over http through `kxd`, with `code` (maybe empty) in its environment.
struct Tunnel {
  Tunnel(const Kxd& kxd, const std::string& target, const std::string& code)
      : kx(Program::KxCommand({"--server", kxd.origin, "http", target}),
           {.extra_env = {"KX_CODE=" + code}}) {
    // The whole address, scheme included.
    const std::string line = kx.Line().value_or("");
    if (line.starts_with("Connected: ")) address = line.substr(11);
  }
  void Stop() {
    ASSERT_TRUE(kx.Signal(SIGINT));
    EXPECT_EQ(kx.Finish().status, 0);
  }
  Program kx;
  std::string address;
};

// A tunnel of a RecordingServer, and its name.
struct RecordedTunnel {
  explicit RecordedTunnel(const NamedKxd& named)
      : tunnel(named.kxd, local.server.address(), ""),
        name(tunnel.address.substr(8, tunnel.address.find('.') - 8)) {}
  RecordingServer local;
  Tunnel tunnel;
  std::string name;
};

TEST(KxdNames, TunnelsByNameShareOnePortAndUnknownNamesGetKxdsOwnAnswer) {
  testing::TempDir dir;
  NamedKxd named(dir);
  ASSERT_TRUE(named.certificates.ok) << "openssl could not make the test certificates";
  ASSERT_TRUE(named.kxd.ready());
  ASSERT_FALSE(named.port.empty()) << "kxd names its HTTPS port";

  CommandResult code = named.NewCode("myapp");
  ASSERT_TRUE(code.ok()) << "kxd code new failed";
  // A second code, whose tunnel never attaches.
  ASSERT_TRUE(named.NewCode("sleeper").ok());

  // Larger than any buffer on the way: the page crosses TLS and the tunnel in many pieces.
  const std::string big = testing::RandomBytes(20 * 1024 * 1024);
  testing::LoopbackServer first(testing::HttpHandler(big));
  testing::LoopbackServer second(testing::HttpHandler("second page"));
  Tunnel mine(named.kxd, first.address(), code.output);
  Tunnel anonymous(named.kxd, second.address(), "");
  EXPECT_EQ(mine.address, named.Url("myapp", ""));
  // https://<10 lower-case letters and digits>.tunnel.test:PORT
  const std::string prefix = "https://", suffix = "." + kDomain + ":" + named.port;
  ASSERT_TRUE(anonymous.address.starts_with(prefix) && anonymous.address.ends_with(suffix))
      << anonymous.address;
  const std::string fresh_name = anonymous.address.substr(
      prefix.size(), anonymous.address.size() - prefix.size() - suffix.size());
  EXPECT_EQ(fresh_name.size(), 10u) << fresh_name;
  EXPECT_EQ(fresh_name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos)
      << fresh_name;

  const auto page = named.Get("myapp");
  EXPECT_TRUE(page.head.starts_with("HTTP/1.1 200 OK\r\n")) << page.head;
  EXPECT_EQ(page.body.size(), big.size());
  EXPECT_TRUE(page.body == big) << "the 20 MiB page comes back byte for byte";
  // The server name picks the tunnel: the other name, on the same port, reaches the other one.
  // Offered HTTP/2 as well, kxd takes HTTP/1.1, the one it offers.
  const auto other = named.Get(fresh_name, "/", {"--http2"});
  EXPECT_EQ(other.body, "second page");
  EXPECT_EQ(other.version, "1.1");

  struct Case {
    std::string name;
    std::string status;
    std::string body;
  };
  const Case answers[] = {
      {"nobody", "HTTP/1.1 404 Not Found\r\n", "no tunnel of this name\n"},
      {"sleeper", "HTTP/1.1 502 Bad Gateway\r\n", "tunnel not connected\n"},
  };
  for (const Case& c : answers) {
    SCOPED_TRACE(c.name);
    const auto answer = named.Get(c.name);
    EXPECT_TRUE(answer.head.starts_with(c.status)) << answer.head;
    EXPECT_EQ(answer.body, c.body);
  }
  mine.Stop();
  // Once its tunnel is down, the code's name answers 502 and no other tunnel gets its visitors.
  EXPECT_TRUE(named.Get("myapp").head.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  anonymous.Stop();
}

TEST(KxdNames, A20MiBUploadComesBackByteForByte) {
  testing::TempDir dir;
  NamedKxd named(dir);
  ASSERT_TRUE(named.certificates.ok);
  ASSERT_TRUE(named.kxd.ready());
  testing::LoopbackServer echo(EchoBodyHandler());
  Tunnel tunnel(named.kxd, echo.address(), "");
  ASSERT_TRUE(tunnel.address.starts_with("https://")) << tunnel.address;
  const std::string name = tunnel.address.substr(8, tunnel.address.find('.') - 8);
  const std::string upload = testing::RandomBytes(20 * 1024 * 1024 + 3);
  const std::string upload_file = dir.File("upload");
  std::ofstream(upload_file, std::ios::binary) << upload;
  const auto back = named.Get(
      name, "/",
      {"--data-binary", "@" + upload_file, "-H", "Content-Type: application/octet-stream"});
  EXPECT_TRUE(back.head.starts_with("HTTP/1.1 200 OK\r\n")) << back.head;
  EXPECT_EQ(back.body.size(), upload.size());
  EXPECT_TRUE(back.body == upload);
  tunnel.Stop();
}

TEST(KxdNames, ThePlainPortRedirectsToHttpsOrRelays) {
  {
    testing::TempDir dir;
    NamedKxd named(dir, true);
    ASSERT_TRUE(named.kxd.ready());
    ASSERT_FALSE(named.plain_port.empty()) << "kxd names its HTTP port";
    const auto redirect = named.GetPlain("myapp", "/a/b?c=1");
    EXPECT_TRUE(redirect.head.starts_with("HTTP/1.1 308 Permanent Redirect\r\n")) << redirect.head;
    EXPECT_NE(redirect.head.find("Location: " + named.Url("myapp", "/a/b?c=1") + "\r\n"),
              std::string::npos)
        << redirect.head;
    // A host outside the domain is sent nowhere.
    const auto elsewhere = named.Fetch("http://example.org:" + named.plain_port + "/",
                                       "example.org", named.plain_port, {});
    EXPECT_TRUE(elsewhere.head.starts_with("HTTP/1.1 404 Not Found\r\n")) << elsewhere.head;
  }
  testing::TempDir dir;
  NamedKxd named(dir, true, false);
  ASSERT_TRUE(named.kxd.ready());
  testing::LoopbackServer server(testing::HttpHandler("plain page"));
  Tunnel tunnel(named.kxd, server.address(), "");
  const std::string name = tunnel.address.substr(8, tunnel.address.find('.') - 8);
  const auto page = named.GetPlain(name);
  EXPECT_TRUE(page.head.starts_with("HTTP/1.1 200 OK\r\n")) << page.head;
  EXPECT_EQ(page.body, "plain page");
  EXPECT_TRUE(named.GetPlain("nobody").head.starts_with("HTTP/1.1 404 Not Found\r\n"));
  tunnel.Stop();
  // The head kxd read to route by goes on rewritten too, as plain http.
  RecordedTunnel recorded(named);
  EXPECT_EQ(named.GetPlain(recorded.name, "/p").body, "1");
  const auto connections = recorded.local.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].starts_with("GET /p HTTP/1.1\r\n")) << connections[0];
  EXPECT_NE(connections[0].find("X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
                                "X-Forwarded-Host: " +
                                recorded.name + "." + kDomain + "\r\n\r\n"),
            std::string::npos)
      << connections[0];
  recorded.tunnel.Stop();
}

// kxd with names and a tunnel of a RecordingServer.
class KxdNamesRecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(named.certificates.ok);
    ASSERT_TRUE(named.kxd.ready());
    tunnel.emplace(named);
    ASSERT_TRUE(tunnel->tunnel.address.starts_with("https://")) << tunnel->tunnel.address;
    host = tunnel->name + "." + kDomain;
    host_line = "Host: " + host + "\r\n";
  }
  void TearDown() override {
    if (tunnel) tunnel->tunnel.Stop();
  }
  testing::TempDir dir;
  NamedKxd named{dir};
  std::optional<RecordedTunnel> tunnel;
  std::string host;       // NAME.tunnel.test
  std::string host_line;  // "Host: NAME.tunnel.test\r\n"
};

TEST_F(KxdNamesRecorded, EveryRequestCarriesKxdsForwardedHeaders) {
  // Two requests on one connection, each with forged forwarded headers.
  const CommandResult both = RunCommand(
      {"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", named.certificates.ca, "--resolve",
       host + ":" + named.port + ":127.0.0.1", "-H", "X-Forwarded-For: 6.6.6.6", "-H",
       "X-Forwarded-Proto: gopher", "-H", "Forwarded: for=6.6.6.6", named.Url(tunnel->name, "/a"),
       named.Url(tunnel->name, "/b")});
  ASSERT_TRUE(both.ok()) << both.output;
  EXPECT_EQ(both.output, "12") << "the second answer is the second request of one connection";
  const auto connections = tunnel->local.Connections();
  ASSERT_EQ(connections.size(), 1u);
  const std::string& received = connections[0];
  EXPECT_EQ(received.find("6.6.6.6"), std::string::npos) << received;
  EXPECT_EQ(received.find("gopher"), std::string::npos) << received;
  const std::string ours =
      "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
      "X-Forwarded-Host: " +
      host + "\r\n\r\n";
  for (const std::string target : {"GET /a ", "GET /b "}) {
    SCOPED_TRACE(target);
    const auto at = received.find(target);
    ASSERT_NE(at, std::string::npos) << received;
    EXPECT_EQ(received.find(ours, at), received.find("\r\n\r\n", at) - ours.size() + 4) << received;
  }
}

TEST_F(KxdNamesRecorded, BodiesPassUntouchedAndWhatCouldSmuggleIsRefused) {
  // A chunked body with an extension and a trailer reaches the service byte for byte.
  const std::string chunked = "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Sum: 1\r\n\r\n";
  const std::string upload = "POST /up HTTP/1.1\r\n" + host_line +
                             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked;
  EXPECT_NE(named.Raw(tunnel->name, upload).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  auto connections = tunnel->local.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].ends_with("\r\n\r\n" + chunked)) << connections[0];

  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const Case refused[] = {
      {"both lengths",
       "POST / HTTP/1.1\r\n" + host_line +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /in HTTP/1.1\r\n" +
           host_line + "\r\n",
       "HTTP/1.1 400 "},
      {"a huge header",
       "GET / HTTP/1.1\r\n" + host_line + "X-Big: " + std::string(16 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string answer = named.Raw(tunnel->name, c.request);
    EXPECT_NE(answer.find("\n" + c.status), std::string::npos) << answer;
  }
  // Nothing of them reached the service.
  EXPECT_EQ(tunnel->local.Connections().size(), 1u);
}

TEST_F(KxdNamesRecorded, AnUpgradeTheServiceDeclinesEndsTheVisitorsRequests) {
  // The service answers the upgrade with a 200 and would take more requests: the one sent
  // right behind it, forged headers and all, must never reach it.
  const std::string answer =
      named.Raw(tunnel->name,
                "GET /ws HTTP/1.1\r\n" + host_line +
                    "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nGET /forged HTTP/1.1\r\n" +
                    host_line + "X-Forwarded-For: 6.6.6.6\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("\r\n\r\n2"), std::string::npos) << answer;
  const auto connections = tunnel->local.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_NE(connections[0].find("GET /ws "), std::string::npos) << connections[0];
  EXPECT_EQ(connections[0].find("/forged"), std::string::npos) << connections[0];
  EXPECT_EQ(connections[0].find("6.6.6.6"), std::string::npos) << connections[0];
}

TEST(KxdNames, NamesAreCheckedAndListed) {
  testing::TempDir dir;
  NamedKxd named(dir);
  ASSERT_TRUE(named.certificates.ok);
  ASSERT_TRUE(named.kxd.ready());
  ASSERT_TRUE(named.NewCode("shop").ok());
  struct Case {
    std::string name;
    std::string says;
  };
  const Case refused[] = {
      {"shop", "taken"},   {"Shop", "lower-case"},       {"-shop", "hyphen"},
      {"shop-", "hyphen"}, {std::string(64, 'a'), "63"}, {"sh_op", "lower-case"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const CommandResult result = named.NewCode(c.name);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
  const CommandResult list =
      RunCommand({KXD_BINARY, "code", "list", "--codes", named.kxd.codes.string()});
  ASSERT_TRUE(list.ok()) << list.output;
  EXPECT_NE(list.output.find("  http "), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("  active  shop"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace kx
