#include "cli/execute.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "cli/background.h"
#include "cli/options.h"
#include "client/attempt.h"
#include "client/forward.h"
#include "client/run.h"
#include "crypto/util.h"
#include "net/context.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/interrupts.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace kx::cli {
namespace {

// Console output is unbuffered: a reader on a pipe sees every line at once. A failed write is
// ignored, as the run's output writer allows.
void writeStdout(std::string_view text) {
  platform::WriteStandard(platform::StandardStream::kOutput, text);
}
void writeStderr(std::string_view text) {
  platform::WriteStandard(platform::StandardStream::kError, text);
}

// The attempt that kx runs: the real relays with their real limits.
client::Attempt tunnelAttempt() {
  client::Relays relays;
  relays.tcp = [](net::ContextPtr context, ssh::ForwardListener& listener, std::string target) {
    return client::forwardTCP(std::move(context), listener, std::move(target));
  };
  relays.udp = [](net::ContextPtr context, ssh::OfferQueue& offers, std::string target) {
    return client::forwardUDP(std::move(context), offers, std::move(target));
  };
  return client::MakeAttempt(std::move(relays));
}

// The part of the run that needs the io thread: the signal binding and the chosen mode.
asio::awaitable<Result<void>> runMode(net::ContextPtr context, Options options) {
  platform::InterruptBinding binding(context);

  if (options.background) {
    Result<void> result = co_await Background(context, std::move(options));
    binding.Release();
    co_return result;
  }

  if (IsBackgroundChild()) {
    Result<void> result =
        co_await RunBackgroundChild(context, std::move(options.config), tunnelAttempt());
    binding.Release();
    co_return result;
  }

  // The code now lives only in the Config: its bytes are overwritten where other processes could
  // read them, then the variable goes (a failure to remove it changes nothing), and so does what
  // the calls that handled it left on the stack.
  (void)platform::ScrubEnvironment(kCodeVariable);
  platform::ClearUnusedStack();

  Result<void> result = co_await client::Run(context, writeStdout, nullptr,
                                             std::move(options.config), tunnelAttempt());
  binding.Release();
  co_return result;
}

// True when this process holds a tunnel code: in the parsed record, or in its environment (a
// launcher keeps KX_CODE there, also when --code= chose an anonymous tunnel).
bool holdsCode(const Options& options) {
  if (!options.config.Code.empty()) return true;
  std::optional<std::string> variable = platform::GetEnvironment(kCodeVariable);
  const bool held = variable && !variable->empty();
  if (variable) crypto::Wipe(*variable);
  return held;
}

}  // namespace

Result<void> Execute(std::span<std::string> args) {
  if (args.size() == 1 && args[0] == "version") {
    writeStdout(std::string(kVersion) + "\n");
    return {};
  }

  Result<Options> options = Parse(args, writeStderr);
  // Everything the run needs has been copied out of the arguments, the code among them.
  for (std::string& arg : args) crypto::Wipe(arg);
  if (!options) return std::unexpected(std::move(options.error()));
  // From here on neither a core file nor another process of this user gets at the code; should
  // the system refuse, the run goes on as it would have.
  if (holdsCode(*options)) (void)platform::KeepMemoryPrivate();
  // On the command line, which every local user can read, the code is overwritten now, in every
  // mode.
  platform::ScrubCommandLine(options->config.Code);

  asio::io_context io(1);
  net::ContextPtr context = net::Context::Make(io.get_executor());
  Result<void> result = Fail("the run did not finish");
  asio::co_spawn(io, runMode(context, std::move(*options)),
                 [&result](std::exception_ptr failure, Result<void> outcome) {
                   // Nothing is meant to throw; should something still do so, the run ends with
                   // an error instead of terminating the process.
                   result = failure ? Fail("internal error") : std::move(outcome);
                 });
  io.run();
  return result;
}

std::string FinalErrorLine(const Error& error) { return EscapeControls(error.message()) + "\n"; }

}  // namespace kx::cli
