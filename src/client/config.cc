#include "client/config.h"

#include "client/url.h"
#include "net/address.h"
#include "net/dial.h"
#include "tunnel/code.h"
#include "tunnel/protocol.h"

namespace kx::client {
namespace {

Result<void> fail(std::string_view message) { return Fail(std::string(message)); }

bool serverAcceptable(std::string_view server) {
  auto url = ParseUrl(server);
  if (!url || url->has_userinfo || url->host.empty()) return false;
  // A bare "?" or "#" is refused like a non-empty one: the metadata request built from such a
  // text would not reach the endpoint's path.
  if (url->has_query || url->has_fragment || !url->path.empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  // Plain HTTP only where no network carries it; no name is looked up.
  return url->host == "localhost" || net::IsLoopbackIp(url->host);
}

}  // namespace

Result<void> Validate(const Config& config) {
  if (!tunnel::ParseProtocol(config.Protocol)) {
    return fail(kProtocolMessage);
  }
  auto target = net::SplitHostPort(config.Target);
  if (!target || target->first.empty()) return fail(kTargetFormMessage);
  const auto& [host, port] = *target;
  if (!net::ParsePort(port) || host.find_first_of(" /\\\r\n\t") != std::string::npos) {
    return fail(kTargetMessage);
  }
  if (!config.Code.empty() && !tunnel::CodeHash(config.Code)) return fail(kCodeMessage);
  if (!serverAcceptable(config.Server)) return fail(kServerMessage);
  return {};
}

asio::awaitable<Result<void>> Preflight(const Config& config, net::ContextPtr context) {
  auto target = net::SplitHostPort(config.Target);
  if (!target) co_return fail(kLocalServiceMessage);
  auto [host, port] = std::move(*target);
  std::error_code ec;
  if (config.Protocol == "udp") {
    auto socket = co_await net::DialUdp(std::move(context), host, port, kPreflightLimit);
    if (!socket) co_return fail(kLocalServiceMessage);
    socket->close(ec);
  } else {
    auto socket = co_await net::DialTcp(std::move(context), host, port, kPreflightLimit);
    if (!socket) co_return fail(kLocalServiceMessage);
    socket->close(ec);
  }
  // What the close reports, normally nothing.
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

}  // namespace kx::client
