#include "client/run.h"

#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "crypto/util.h"
#include "net/bounded.h"

namespace kx::client {
namespace {

/// The decimal text of `value` / 10^`precision`, leaving out the fraction's trailing zeros and
/// a point with nothing after it.
std::string fixedPoint(std::uint64_t value, int precision) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    int digit = static_cast<int>(value % 10);
    value /= 10;
    if (digit != 0) significant = true;
    if (significant) fraction.insert(fraction.begin(), static_cast<char>('0' + digit));
  }
  std::string text = std::to_string(value);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

/// What the ready wrapper shares with Run; the wrapper may outlive Run inside a stray copy.
struct ReadyState {
  bool connected = false;
  OutputWriter out;
  ReadyCallback on_ready;
};

void write(const OutputWriter& out, std::string_view text) {
  if (out) out(text);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  using std::chrono::nanoseconds;
  std::int64_t signed_count = duration.count();
  std::uint64_t count = signed_count < 0 ? 0 - static_cast<std::uint64_t>(signed_count)
                                         : static_cast<std::uint64_t>(signed_count);
  std::string text;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (count == 0) return "0s";
  if (count < 1'000) {
    text = std::to_string(count) + "ns";
  } else if (count < 1'000'000) {
    text = fixedPoint(count, 3) + "\u00b5s";  // micro sign
  } else if (count < kSecond) {
    text = fixedPoint(count, 6) + "ms";
  } else {
    std::uint64_t whole = count / kSecond;
    std::string seconds = fixedPoint(whole % 60 * kSecond + count % kSecond, 9) + "s";
    std::uint64_t minutes = whole / 60;
    if (minutes == 0) {
      text = seconds;
    } else if (minutes < 60) {
      text = std::to_string(minutes) + "m" + seconds;
    } else {
      text = std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + seconds;
    }
  }
  return signed_count < 0 ? "-" + text : text;
}

std::string RetryNotice(std::chrono::nanoseconds delay) {
  return "Connection lost; retrying in " + FormatDuration(delay) + ".\n";
}

asio::awaitable<void> WaitUnlessCancelled(net::ContextPtr context, std::chrono::nanoseconds delay) {
  co_await net::Pause(std::move(context), delay);
}

asio::awaitable<Result<void>> Run(net::ContextPtr context, OutputWriter out, ReadyCallback on_ready,
                                  Config config, Attempt once, RunTiming timing) {
  // The tunnel code is a credential: its characters do not outlive the run, whichever way it
  // ends. Each attempt hands it to the SSH layer as a secret that wipes itself.
  struct WipeCode {
    std::string& code;
    ~WipeCode() { crypto::Wipe(code); }
  } wipe_code{config.Code};
  if (auto checked = Validate(config); !checked) co_return checked;
  if (auto checked = co_await Preflight(config, context); !checked) co_return checked;

  auto state = std::make_shared<ReadyState>();
  state->out = out;
  state->on_ready = std::move(on_ready);
  ReadyCallback ready = [state](const std::string& address) {
    state->connected = true;
    // The address is the service's own text: escaped, it cannot drive the terminal or forge a
    // line of ours. The callback gets it unchanged.
    write(state->out, "Connected: " + EscapeControls(address) + "\n");
    // Taken out before the call, so that the slot is empty for every later attempt.
    if (auto first = std::exchange(state->on_ready, nullptr)) first(address);
  };

  auto now = timing.clock ? timing.clock : [] { return std::chrono::steady_clock::now(); };
  RetryWait wait = timing.wait ? timing.wait : RetryWait(WaitUnlessCancelled);
  std::chrono::nanoseconds delay = timing.first_delay;
  while (true) {
    const auto start = now();
    Result<void> result = co_await once(context, ready, config);
    // Cancellation wins over every outcome of the attempt.
    if (context->Cancelled()) co_return Result<void>{};
    if (!result && result.error().permanent()) co_return result;
    if (!state->connected) co_return result;
    if (now() - start > timing.long_attempt) delay = timing.first_delay;
    // The attempt's own error goes nowhere: the notice is the only trace of a retried loss.
    write(out, RetryNotice(delay));
    co_await wait(context, delay);
    if (context->Cancelled()) co_return Result<void>{};
    if (delay < timing.max_delay) delay = std::min(delay * 2, timing.max_delay);
  }
}

}  // namespace kx::client
