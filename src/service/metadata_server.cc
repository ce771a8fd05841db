#include "service/metadata_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace kx::service {
namespace {

// A request to this endpoint has no body; anything larger than this is refused.
constexpr std::size_t kMaxBody = 1024;  // bytes
// Each read and each write of a request must make progress within this time.
constexpr std::chrono::seconds kIoTimeout{5};
// How long an idle keep-alive connection is held open.
constexpr std::chrono::seconds kKeepAliveTimeout{5};
constexpr std::size_t kKeepAliveMaxCount = 16;  // requests per connection
constexpr std::size_t kWorkerThreads = 4;

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

Result<std::unique_ptr<MetadataServer>> MetadataServer::Start(MetadataOptions options) {
  std::unique_ptr<MetadataServer> self(new MetadataServer());
  self->host_ = options.host;
  self->tls_ = !options.tls_cert.empty() || !options.tls_key.empty();
  if (self->tls_) {
    if (options.tls_cert.empty() || options.tls_key.empty()) {
      return Fail("HTTPS needs both a certificate and a key");
    }
    auto server =
        std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!server->is_valid()) return Fail("cannot load the TLS certificate or key");
    self->server_ = std::move(server);
  } else {
    self->server_ = std::make_unique<httplib::Server>();
  }

  httplib::Server& server = *self->server_;
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(kIoTimeout);
  server.set_write_timeout(kIoTimeout);
  server.set_keep_alive_timeout(kKeepAliveTimeout.count());
  server.set_keep_alive_max_count(kKeepAliveMaxCount);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second service share (and
  // silently split) the port; SO_REUSEADDR alone still allows a quick restart.
  server.set_socket_options([](auto sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get("/api/connection",
             [body = std::move(options.body)](const httplib::Request&, httplib::Response& res) {
               res.status = 200;
               res.set_header("Cache-Control", "no-store");
               res.set_content(body, "application/json");
             });

  if (options.port == 0) {
    const int port = server.bind_to_any_port(options.host);
    if (port <= 0) return Fail("cannot listen for metadata on " + bracketed(options.host));
    self->port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server.bind_to_port(options.host, options.port)) {
      return Fail("cannot listen for metadata on " + bracketed(options.host) + ":" +
                  std::to_string(options.port));
    }
    self->port_ = options.port;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  self->thread_ = std::thread([&server, finished] {
    server.listen_after_bind();
    finished->store(true);
  });
  // The library ignores a stop() that comes before its loop runs; wait for the loop so that
  // Stop() can never be lost.
  while (!server.is_running() && !finished->load()) std::this_thread::yield();
  return self;
}

MetadataServer::~MetadataServer() { Stop(); }

void MetadataServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MetadataServer::origin() const {
  return std::string(tls_ ? "https://" : "http://") + bracketed(host_) + ":" +
         std::to_string(port_);
}

}  // namespace kx::service
