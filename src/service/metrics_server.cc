/*
 * Serves metrics and a health check by giving the metadata endpoint's HTTP server another answer
 * function. Start packs that function and the listening address into the server's options. For
 * each request head, AnswerMetricsHead leaves the parsing to AnswerHead and picks by method and
 * path between the formatted figures, the health check and a 404.
 */
#include "service/metrics_server.h"

#include "service/codes.h"

namespace kx::service {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

HttpAnswer health(const Metrics& metrics, const std::string& codes_path) {
  // Tested first, so the codes file is not read while the service is not listening.
  if (!metrics.listening.load()) {
    return {"503 Service Unavailable", std::string(kPlainText), "not listening\n"};
  }
  // Read as a sign-in reads it: a missing file holds no codes, which is no fault.
  const auto codes = ReadCodes(codes_path);
  if (!codes) {
    return {"503 Service Unavailable", std::string(kPlainText),
            "codes unreadable: " + codes.error().message() + "\n"};
  }
  return {"200 OK", std::string(kPlainText), "ok\n"};
}

}  // namespace

std::string AnswerMetricsHead(std::string_view head, const Metrics& metrics,
                              const std::string& codes_path) {
  return AnswerHead(head, [&](std::string_view method, std::string_view path) {
    if (method == "GET" && path == "/metrics") {
      return HttpAnswer{"200 OK", std::string(kExpositionContentType),
                        FormatMetrics(metrics, ReadProcessFigures())};
    }
    if (method == "GET" && path == "/healthz") return health(metrics, codes_path);
    return HttpAnswer{"404 Not Found", "", ""};
  });
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(MetricsOptions options) {
  MetadataOptions http;
  http.host = options.host;
  http.port = options.port;
  http.limits = options.limits;
  http.name = "metrics";
  // The closure shares ownership of the metrics and copies the path, so both outlive `options`.
  // The pointer is dereferenced for each request and must not be null.
  http.answer = [metrics = options.metrics,
                 codes_path = options.codes_path](std::string_view head) {
    return AnswerMetricsHead(head, *metrics, codes_path);
  };
  auto server = MetadataServer::Start(std::move(http));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(*server)));
}

}  // namespace kx::service
