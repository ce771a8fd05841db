#include "client/run.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <optional>

#include "tests/support/async.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FormatDuration, ShortNotation) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // The rows sit on both sides of the unit changes. For 61s + 250ms the whole seconds are 61, so
  // one minute is split off and the remaining 1,250,000,000 ns become "1.25" once the trailing
  // zeros are dropped: "1m1.25s". From one minute up, the smaller units are written even when
  // zero, as in "1h0m0s".
  const Case cases[] = {
      {1s, "1s"},
      {2s, "2s"},
      {4s, "4s"},
      {8s, "8s"},
      {16s, "16s"},
      {30s, "30s"},
      {0s, "0s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {1500ms, "1.5s"},
      {61s + 250ms, "1m1.25s"},
      {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1us, "1\u00b5s"},
      {999ns, "999ns"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    // The raw count is added to the message so that a failure tells which row it belongs to.
    EXPECT_EQ(FormatDuration(c.duration), c.text) << c.duration.count() << "ns";
  }
  EXPECT_EQ(RetryNotice(1s), "Connection lost; retrying in 1s.\n");
  EXPECT_EQ(RetryNotice(30s), "Connection lost; retrying in 30s.\n");
}

/// One scripted attempt.
struct Step {
  std::chrono::nanoseconds lasts = 1s;  // how far the attempt moves the scripted clock
  const char* ready = nullptr;          // the address it reports, or none
  // kPlain ends with an ordinary error, kPermanent with one that stops Run, kClean with success.
  // Once some attempt has been ready, Run retries after kClean just as after kPlain.
  enum End { kPlain, kPermanent, kClean } end = kPlain;
  bool cancel_during = false;   // the run's context is cancelled while the attempt blocks on it
  bool cancel_in_wait = false;  // the context is cancelled while Run waits after the attempt
};

// The defaults describe a run that succeeds without an attempt, output or callback, so a row names
// only what differs. Designated initializers must follow the order of these fields, so moving a
// field means reordering the rows.
struct Scenario {
  const char* name;
  std::vector<Step> steps = {};
  std::optional<std::string> error = {};  // the error Run returns, if any
  bool permanent = false;
  std::string output = {};  // everything Run writes
  std::vector<std::string> ready_calls = {};
  std::size_t attempts = 0;
  bool with_on_ready = true;
  bool cancelled_at_start = false;
  const char* protocol = "tcp";
  bool real_waits = false;  // hour-long delays, undivided: only a cancellation can end the wait
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name in place of
// its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const char* kLost = "connection lost";
const char* kRefused = "tunnel code refused";

// Builds the expected notices without calling RetryNotice, so a change of wording there shows up
// as a mismatch. {"1s", "2s"} gives two lines, each with its own line break.
std::string notices(std::initializer_list<const char*> delays) {
  std::string text;
  for (const char* d : delays) text += std::string("Connection lost; retrying in ") + d + ".\n";
  return text;
}

class RunTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunTest, FollowsTheStateTable) {
  const Scenario& s = GetParam();
  asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor also starts listening. The
  // acceptor must live as long as the run, so that the config's target stays a port that takes
  // connections, although accept is never called.
  asio::ip::tcp::acceptor target(io, {asio::ip::address_v4::loopback(), 0});
  Config config{"https://example.com", "", s.protocol,
                "127.0.0.1:" + std::to_string(target.local_endpoint().port())};
  auto ctx = net::Context::Make(io.get_executor());
  // Run itself looks at the context only after an attempt, so a cancellation made this early meets
  // the checks first. The matching row therefore expects an error and not the quiet success of a
  // later cancellation.
  if (s.cancelled_at_start) ctx->Cancel();

  // Starts at the clock's epoch; only differences between two readings matter to Run. The clock
  // function shares ownership of the time point, so copies of `timing` read the same value.
  auto now = std::make_shared<Clock::time_point>();
  RunTiming timing;
  timing.clock = [now] { return *now; };
  // The real delays, 1 s to 30 s, waited as 1 ms to 30 ms.
  timing.wait = [](net::ContextPtr context, std::chrono::nanoseconds delay) {
    // Only the wait is shortened. Run formats the notice from its own undivided delay, so the
    // expected text still says "30s" for a wait of 30 ms.
    return WaitUnlessCancelled(std::move(context), delay / 1000);
  };
  if (s.real_waits) {
    // One hour is above the default largest delay, yet the notice reads "1h0m0s": Run applies the
    // limit only when it doubles a delay, not to the first one. The empty wait below makes Run use
    // WaitUnlessCancelled.
    timing.first_delay = 1h;
    timing.wait = nullptr;
  }

  std::string output;
  std::vector<std::string> ready_calls;
  std::size_t attempts = 0;
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame, so
  // the closure must outlive every suspension. Run takes the attempt by value and holds it for its
  // whole loop.
  Attempt once = [&](net::ContextPtr run_ctx, ReadyCallback ready,
                     const Config& seen) -> asio::awaitable<Result<void>> {
    EXPECT_EQ(run_ctx, ctx);
    EXPECT_EQ(seen.Target, config.Target);
    // Guards the index into the steps. The cancellation makes Run return after this attempt, so a
    // supervisor that retries too often fails the test instead of looping.
    if (attempts >= s.steps.size()) {
      ADD_FAILURE() << "unexpected attempt " << attempts + 1;
      ctx->Cancel();
      co_return Fail("script exhausted");
    }
    // Counted before anything else happens, so cancelled and failed attempts are included in the
    // total.
    const Step& step = s.steps[attempts++];
    if (step.ready) ready(step.ready);
    if (step.cancel_during) {
      // Posting defers the cancellation until the coroutine suspends in the Wait() below, so it
      // arrives in the middle of the attempt.
      asio::post(io, [ctx] { ctx->Cancel(); });
      co_await run_ctx->Wait();
    }
    *now += step.lasts;
    // Run has to find the context still active after this attempt, write the notice and begin its
    // wait before the posted cancellation runs. A direct call here would end the run with no
    // notice.
    if (step.cancel_in_wait) asio::post(io, [ctx] { ctx->Cancel(); });
    switch (step.end) {
      case Step::kPlain:
        co_return Fail(kLost);
      case Step::kPermanent:
        co_return std::unexpected(Error::Permanent(kRefused));
      case Step::kClean:
        break;
    }
    co_return Result<void>{};
  };
  OutputWriter out = [&](std::string_view text) { output += text; };
  ReadyCallback on_ready;
  // Without this the callback stays empty, which Run must accept while it still writes its
  // "Connected" lines.
  if (s.with_on_ready) on_ready = [&](const std::string& a) { ready_calls.push_back(a); };

  const Result<void> result =
      kx::testing::RunToEnd(io, client::Run(ctx, out, on_ready, config, once, timing));

  if (s.error) {
    // Has to be an ASSERT: it leaves the test when there is a value, and the lines below may read
    // error() only when there is none.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), *s.error);
    EXPECT_EQ(result.error().permanent(), s.permanent);
  } else {
    // The streamed part is evaluated only when the check fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
  // Comparing the whole text also catches a surplus notice, a missing one or a wrong order.
  EXPECT_EQ(output, s.output);
  EXPECT_EQ(ready_calls, s.ready_calls);
  EXPECT_EQ(attempts, s.attempts);
}

// The default of 10 s is below the 60 s limit, so such an attempt leaves the growing delay alone.
Step readyStep(const char* address, std::chrono::nanoseconds lasts = 10s,
               Step::End end = Step::kPlain) {
  return {lasts, address, end};
}
// Never becomes ready, so Run retries it only if an earlier attempt of the same run was ready.
Step quick(std::chrono::nanoseconds lasts = 1s) { return {lasts}; }
// Closes most retry scripts, since a run that has once been ready would otherwise go on. Run then
// returns success whatever `end` says.
Step cancelledDuring(const char* ready = nullptr, Step::End end = Step::kPlain) {
  return {1s, ready, end, /*cancel_during=*/true};
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RunTest,
    ::testing::Values(
        Scenario{.name = "checks fail: validate",
                 .error = std::string(kProtocolMessage),
                 .protocol = "ftp"},
        Scenario{.name = "checks fail: cancelled before the run still checks",
                 .error = std::string(kLocalServiceMessage),
                 .cancelled_at_start = true},
        Scenario{.name = "first attempt fails: returned at once, no notice",
                 .steps = {quick()},
                 .error = std::string(kLost),
                 .attempts = 1},
        Scenario{.name = "first attempt fails permanently",
                 .steps = {{1s, nullptr, Step::kPermanent}},
                 .error = std::string(kRefused),
                 .permanent = true,
                 .attempts = 1},
        Scenario{.name = "doubling up to the largest delay",
                 .steps = {readyStep("a.example:1"), quick(), quick(), quick(), quick(), quick(),
                           quick(), cancelledDuring()},
                 .output = "Connected: a.example:1\n" +
                           notices({"1s", "2s", "4s", "8s", "16s", "30s", "30s"}),
                 .ready_calls = {"a.example:1"},
                 .attempts = 8},
        Scenario{.name = "an attempt of more than 60 s resets the delay",
                 .steps = {readyStep("a.example:1"), quick(5s), quick(60s), quick(60s + 1ns),
                           readyStep("a.example:1", 61s), quick(), cancelledDuring()},
                 .output = "Connected: a.example:1\n" + notices({"1s", "2s", "4s", "1s"}) +
                           "Connected: a.example:1\n" + notices({"1s", "2s"}),
                 .ready_calls = {"a.example:1"},
                 .attempts = 7},
        Scenario{.name = "two ready attempts: two lines, one callback",
                 .steps = {readyStep("first.example:1"),
                           readyStep("second.example:2", 10s, Step::kClean), cancelledDuring()},
                 .output = "Connected: first.example:1\n" + notices({"1s"}) +
                           "Connected: second.example:2\n" + notices({"2s"}),
                 .ready_calls = {"first.example:1"},
                 .attempts = 3},
        Scenario{.name = "no callback: the lines only",
                 .steps = {readyStep("first.example:1"), readyStep("second.example:2"),
                           cancelledDuring()},
                 .output = "Connected: first.example:1\n" + notices({"1s"}) +
                           "Connected: second.example:2\n" + notices({"2s"}),
                 .attempts = 3,
                 .with_on_ready = false},
        Scenario{
            .name = "permanent error after ready ends the run without a notice",
            .steps = {readyStep("a.example:1"), {1s, "a.example:1", Step::kPermanent}},
            .error = std::string(kRefused),
            .permanent = true,
            .output = "Connected: a.example:1\n" + notices({"1s"}) + "Connected: a.example:1\n",
            .ready_calls = {"a.example:1"},
            .attempts = 2},
        Scenario{.name = "cancelled during the wait",
                 .steps = {{10s, "a.example:1", Step::kPlain, false, /*cancel_in_wait=*/true}},
                 .output = "Connected: a.example:1\n" + notices({"1h0m0s"}),
                 .ready_calls = {"a.example:1"},
                 .attempts = 1,
                 .real_waits = true},
        Scenario{.name = "cancelled during an attempt that fails permanently",
                 .steps = {cancelledDuring("a.example:1", Step::kPermanent)},
                 .output = "Connected: a.example:1\n",
                 .ready_calls = {"a.example:1"},
                 .attempts = 1},
        Scenario{.name = "a service's control characters are escaped in the line only",
                 .steps = {readyStep("a\x1b]0;t\x07\x1b[2J\xc2\x9b\nConnected: \xe2\x80\xae"
                                     "degrof"),
                           cancelledDuring()},
                 .output = "Connected: a\\x1b]0;t\\x07\\x1b[2J\\u009b\\x0aConnected: "
                           "\\u202edegrof\n" +
                           notices({"1s"}),
                 .ready_calls = {"a\x1b]0;t\x07\x1b[2J\xc2\x9b\nConnected: \xe2\x80\xae"
                                 "degrof"},
                 .attempts = 2},
        Scenario{.name = "cancelled during a first attempt before ready",
                 .steps = {cancelledDuring()},
                 .attempts = 1}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
}  // namespace kx::client
