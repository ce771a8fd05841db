#include "cli/background.h"

#include "platform/environment.h"

namespace kx::cli {

asio::awaitable<Result<void>> Background(net::ContextPtr /*context*/, const Options& /*options*/) {
  co_return Fail("background mode is not available yet");
}

bool IsBackgroundChild() {
  return platform::GetEnvironment(kBackgroundChildVariable) == "1" &&
         !platform::GetEnvironment(kBackgroundLogVariable).value_or("").empty();
}

}  // namespace kx::cli
