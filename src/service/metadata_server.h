#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace kx::service {

/// Where and how the metadata endpoint listens, and what it answers.
struct MetadataOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  ///< 0 picks a free port
  std::string tls_cert;    ///< PEM certificate chain; with tls_key, the endpoint speaks HTTPS
  std::string tls_key;     ///< PEM private key of tls_cert
  std::string body;        ///< the JSON connection record served at /api/connection
};

/// The HTTP(S) endpoint that tells clients where the SSH endpoint is and which host key it
/// presents: "GET /api/connection" answers 200 with the record, every other request 404.
///
/// It runs on threads of its own (the HTTP library blocks), touching nothing but its own
/// copy of the options, so it never shares state with the io thread. Requests are bounded:
/// headers and URI by the library's limits, bodies to kMaxBody bytes, each read and write to
/// kIoTimeout.
class MetadataServer {
 public:
  /// Binds (the port is bound when this returns) and starts serving.
  static Result<std::unique_ptr<MetadataServer>> Start(MetadataOptions options);

  /// Stops serving and joins the threads.
  ~MetadataServer();
  MetadataServer(const MetadataServer&) = delete;
  MetadataServer& operator=(const MetadataServer&) = delete;

  /// The bound port.
  std::uint16_t port() const { return port_; }
  /// The origin clients use: scheme, host and the bound port, e.g. "http://127.0.0.1:8080".
  std::string origin() const;

  /// Stops serving; idempotent. Called by the destructor.
  void Stop();

 private:
  MetadataServer() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace kx::service
