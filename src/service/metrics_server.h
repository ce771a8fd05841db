#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/metadata_server.h"
#include "service/metrics.h"

namespace kx::service {

/// Where the metrics endpoint listens and what it reports on.
struct MetricsOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  ///< 0 picks a free port
  /// The service's figures; `listening` is the first half of the health check.
  std::shared_ptr<const Metrics> metrics;
  /// The codes file whose reading is the second half.
  std::string codes_path;
  /// Bounds of each scrape: a small head, a short deadline and a few scrapers at once, so that
  /// a scraper that never reads holds one place for a few seconds and nothing else.
  MetadataLimits limits{.max_head = 4 * 1024,
                        .request_deadline = std::chrono::seconds(5),
                        .connections = HardCap(8, 8)};
};

/// The metrics endpoint's answer to one request head (AnswerHead): "GET /metrics" the
/// exposition (kExpositionContentType); "GET /healthz" "200 OK" with "ok" while the service
/// listens and its codes file can be read, else "503 Service Unavailable" with the reason; 404
/// for the rest. Reads the process's figures and the codes file: call it off the io thread.
std::string AnswerMetricsHead(std::string_view head, const Metrics& metrics,
                              const std::string& codes_path);

/// Plain HTTP for a scraper or a load balancer's health check on a private address: the
/// metadata endpoint's server (MetadataServer) with the answer above.
///
/// It runs on a thread of its own, like the metadata endpoint, rather than on the io thread:
/// a scrape counts descriptors in /proc, reads the codes file and formats the whole text, and
/// on the io thread that time (milliseconds with tens of thousands of descriptors) would hold
/// up every tunnel; here the io thread pays one relaxed atomic add per event and nothing per
/// scrape, and a scraper that never reads holds one of the endpoint's few places until its
/// deadline, never a coroutine of the service.
class MetricsServer {
 public:
  /// Binds (the port is known when this returns) and starts serving.
  static Result<std::unique_ptr<MetricsServer>> Start(MetricsOptions options);

  std::uint16_t port() const { return http_->port(); }
  /// Stops serving and joins the thread. Idempotent; called by the destructor.
  void Stop() { http_->Stop(); }

 private:
  explicit MetricsServer(std::unique_ptr<MetadataServer> http) : http_(std::move(http)) {}
  std::unique_ptr<MetadataServer> http_;
};

}  // namespace kx::service
