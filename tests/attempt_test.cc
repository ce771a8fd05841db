// The tunnel attempt end to end, in process: kx's attempt against kxd on 127.0.0.1, with kxd's
// fault settings standing in for a misbehaving service, and a scripted metadata endpoint where
// the record itself must be wrong.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "client/attempt.h"
#include "tests/support/async.h"
#include "tests/support/kxd.h"
#include "tests/support/kxd_faults.h"
#include "tests/support/scripted_http.h"
#include "tunnel/connection_info.h"
#include "tunnel/names.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace kx::testing;
using AddressReply = FaultSettings::AddressReply;

// What one attempt did.
struct Outcome {
  Error error;
  std::optional<std::string> address;  // given to the ready callback
  // Kept beside the address because a second call would overwrite that unnoticed.
  int ready_calls = 0;
};

// Timing for tests: the real limits, but keep-alives that a test does not shrink on purpose
// never come.
AttemptTiming quietTiming() {
  AttemptTiming timing;
  timing.keepalive_period = std::chrono::hours(1);
  return timing;
}

// Runs one attempt for `config` on the test's io thread. `on_ready` runs inside the ready
// callback (by default it cancels the run, which ends the attempt).
asio::awaitable<Outcome> attempt(net::ContextPtr run, Config config, Relays relays = {},
                                 AttemptTiming timing = quietTiming(),
                                 std::function<void(const std::string&)> on_ready = nullptr) {
  // Lives in this coroutine's frame, which stays suspended until the attempt returns, so the
  // callback may write to it by reference.
  Outcome outcome;
  auto once = MakeAttempt(std::move(relays), timing);
  auto result = co_await once(
      run,
      [&](const std::string& address) {
        outcome.address = address;
        ++outcome.ready_calls;
        if (on_ready) {
          on_ready(address);
        } else {
          run->Cancel();
        }
      },
      config);
  // An attempt never ends without an error.
  EXPECT_FALSE(result.has_value());
  // The check above is not fatal, so error() is asked for only when there is one.
  if (!result) outcome.error = result.error();
  co_return outcome;
}

// A kxd in this process, with `faults`, and a config of `protocol` for it.
struct Kxd {
  Kxd(asio::io_context& io, FaultSettings faults = {}, bool anonymous = true) : log(io) {
    service::ServiceConfig config = TestConfig(dir);
    // Anonymous access and the log are set after the faults, so the constructor's own values are
    // the ones that count.
    ApplyFaults(config, std::move(faults));
    config.anonymous = anonymous;
    config.log = log.Sink();
    auto started = service::Service::Start(io.get_executor(), std::move(config));
    EXPECT_TRUE(started) << started.error().message();
    service = std::move(*started);
  }
  // Stops the service while dir and log still exist; as the member declared last, service is also
  // destroyed before them.
  ~Kxd() {
    if (service) service->Stop();
  }
  Config ConfigFor(std::string protocol, std::string code = "") const {
    return Config{service->metadata_origin(), std::move(code), std::move(protocol), "127.0.0.1:9"};
  }
  TempDir dir;
  LogWatch log;
  std::unique_ptr<service::Service> service;
};

TEST(Attempt, ReachesReadyWithTheServicesAddressForEveryProtocol) {
  asio::io_context io;
  // The lambda is called on the spot and its closure lives until this statement ends, that is, as
  // long as RunToEnd. A coroutine finds its captures through the closure, not in its own frame, so
  // keeping the awaitable beyond the statement would leave them dangling. The same form is used in
  // the tests below.
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    for (std::string protocol : {"http", "tcp", "udp"}) {
      // Reaching ready cancels the run, so each protocol needs a new one.
      auto run = net::Context::Make(io.get_executor());
      Outcome outcome = co_await attempt(run, kxd.ConfigFor(protocol));
      EXPECT_EQ(outcome.ready_calls, 1) << protocol;
      // gtest's ASSERT macros leave with a plain return, which a coroutine may not contain.
      KX_CO_ASSERT(outcome.address.has_value());
      std::string host = protocol == "http" ? "http://127.0.0.1:" : "127.0.0.1:";
      // rfind with position 0 looks at the start only, so a result of 0 means the address begins
      // with host. An http address carries a scheme, the other two are host and port.
      EXPECT_EQ(outcome.address->rfind(host, 0), 0u) << protocol << " " << *outcome.address;
      EXPECT_FALSE(outcome.error.permanent()) << protocol;
    }
  }());
}

TEST(Attempt, SignsInWithItsCodeAndRefusesWrongOnesPermanently) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io, {}, /*anonymous=*/false);
    // Both codes are added after kxd has started, so the good sign-in also shows that a new code
    // works without a restart.
    auto tcp_code = AddCode(kxd.dir.File("codes"), service::Protocol::kTcp);
    auto paused = AddCode(kxd.dir.File("codes"), service::Protocol::kTcp, true);
    const Error refused = Error::Permanent(std::string(kCodeRefusedMessage));

    auto run = net::Context::Make(io.get_executor());
    Outcome good = co_await attempt(run, kxd.ConfigFor("tcp", tcp_code.code));
    EXPECT_EQ(good.ready_calls, 1);
    // A tunnel signed in with a code gets the port that belongs to that code, not whichever is
    // free.
    EXPECT_EQ(good.address, "127.0.0.1:" + std::to_string(tcp_code.port));

    // Three different causes must give the same permanent error and never reach ready. The second
    // row uses a valid tcp code under the user name udp, since the protocol is the SSH user name.
    struct Case {
      std::string name;
      Config config;
    } cases[] = {
        {"anonymous on a service without anonymous tunnels", kxd.ConfigFor("tcp")},
        {"a code of another protocol", kxd.ConfigFor("udp", tcp_code.code)},
        {"a paused code", kxd.ConfigFor("tcp", paused.code)},
    };
    for (const Case& c : cases) {
      Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), c.config);
      EXPECT_EQ(outcome.error, refused) << c.name;
      EXPECT_EQ(outcome.ready_calls, 0) << c.name;
    }
  }());
}

TEST(Attempt, FailuresOfTheServiceGiveTheirMessageAndKind) {
  struct Case {
    std::string name;
    FaultSettings faults;
    std::string protocol;
    Error want;
    std::optional<std::string> address;  // reached ready with this address
  };
  // Builds settings that differ from the defaults in what `change` sets, so a row shows just its
  // fault.
  auto faults = [](auto change) {
    FaultSettings f;
    change(f);
    return f;
  };
  const Error attach = Error::Permanent(std::string(kAttachRefusedMessage));
  const Error no_address = Error::Plain(std::string(kAddressUnavailableMessage));
  // A refused attach is permanent, but a missing address is not. 1025 bytes is one more than the
  // longest address taken. During sign-in the words of the disconnect decide: "host key" gives the
  // mismatch error and "unable to authenticate" the refused code, both permanent, while the row
  // with neither phrase gives the plain handshake failure.
  const Case cases[] = {
      {"refused tcp attach", faults([](auto& f) { f.refuse_attach = true; }), "tcp", attach, {}},
      {"refused udp attach", faults([](auto& f) { f.refuse_attach = true; }), "udp", attach, {}},
      {"refused address",
       faults([](auto& f) { f.address_reply = AddressReply::kRefuse; }),
       "tcp",
       no_address,
       {}},
      {"address of 1025 bytes",
       faults([](auto& f) { f.address_reply = AddressReply::kBytes1025; }),
       "udp",
       no_address,
       {}},
      {"disconnect during authentication",
       faults([](auto& f) { f.auth_disconnect = "service going down"; }),
       "tcp",
       Error::Plain(std::string(kHandshakeFailedMessage)),
       {}},
      {"disconnect whose words name the host key",
       faults([](auto& f) { f.auth_disconnect = "host key rotated"; }),
       "tcp",
       Error::Permanent(std::string(kHostKeyMismatchMessage)),
       {}},
      {"disconnect whose words say no method is left",
       faults([](auto& f) { f.auth_disconnect = "unable to authenticate"; }),
       "http",
       Error::Permanent(std::string(kCodeRefusedMessage)),
       {}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      Kxd kxd(io, c.faults);
      Outcome outcome =
          co_await attempt(net::Context::Make(io.get_executor()), kxd.ConfigFor(c.protocol));
      EXPECT_EQ(outcome.error, c.want) << c.name;
      EXPECT_EQ(outcome.ready_calls, 0) << c.name;
    }());
  }
}

TEST(Attempt, AddressesOfTheLimitAndEmptyOnesAreTakenAsTheyCome) {
  // The longest address allowed is 1024 bytes, one below the refused 1025 above.
  struct Case {
    AddressReply reply;
    std::string want;
  } cases[] = {{AddressReply::kBytes1024, std::string(1024, 'a')}, {AddressReply::kEmpty, ""}};
  for (const Case& c : cases) {
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      FaultSettings faults;
      faults.address_reply = c.reply;
      Kxd kxd(io, faults);
      Outcome outcome =
          co_await attempt(net::Context::Make(io.get_executor()), kxd.ConfigFor("tcp"));
      // An empty address is still an address: the optional holds "", which differs from one never
      // set.
      EXPECT_EQ(outcome.address, c.want);
    }());
  }
}

// Here the attach succeeded and only the address was refused, so the attempt has a live forward to
// take back before it gives up.
TEST(Attempt, ARefusedAddressCancelsTheForwardOnTheLiveConnection) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    FaultSettings faults;
    faults.address_reply = AddressReply::kRefuse;
    Kxd kxd(io, faults);
    Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), kxd.ConfigFor("tcp"));
    EXPECT_EQ(outcome.error, Error::Plain(std::string(kAddressUnavailableMessage)));
    // The service detached the tunnel on "cancel-tcpip-forward", before the attempt closed the
    // connection: the attempt has not given the io thread away since it closed it.
    int detached = 0;
    for (const auto& line : kxd.log.lines()) detached += line.starts_with("tunnel detached: tcp");
    EXPECT_EQ(detached, 1);
  }());
}

TEST(Attempt, AConnectionThatEndsAfterReadyGivesTheConnectionsReason) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    FaultSettings faults;
    // The service drops the connection by itself after 50 ms. The callback does nothing, in place
    // of the default that cancels, so the drop is what ends the attempt and the run stays
    // uncancelled.
    faults.drop_after = 50ms;
    Kxd kxd(io, faults);
    auto run = net::Context::Make(io.get_executor());
    Outcome outcome = co_await attempt(run, kxd.ConfigFor("tcp"), Relays{}, quietTiming(),
                                       [](const std::string&) {});
    EXPECT_EQ(outcome.ready_calls, 1);
    EXPECT_FALSE(outcome.error.permanent());
    EXPECT_FALSE(outcome.error.message().empty());
    EXPECT_FALSE(run->Cancelled());
  }());
}

TEST(Attempt, UnansweredKeepAliveClosesTheConnection) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    FaultSettings faults;
    faults.ignore_keepalives = true;
    Kxd kxd(io, faults);
    AttemptTiming timing;
    // A keep-alive is due after 50 ms and gets 200 ms for its reply, so the attempt should end
    // about 250 ms into the tunnel, and by its own decision: the callback does not cancel.
    timing.keepalive_period = 50ms;
    timing.keepalive_reply = 200ms;
    auto run = net::Context::Make(io.get_executor());
    Outcome outcome =
        co_await attempt(run, kxd.ConfigFor("udp"), Relays{}, timing, [](const std::string&) {});
    EXPECT_EQ(outcome.ready_calls, 1);
    EXPECT_FALSE(outcome.error.permanent());
    EXPECT_FALSE(run->Cancelled());
  }());
}

TEST(Attempt, AnsweredKeepAlivesKeepTheConnection) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    AttemptTiming timing;
    // The timer below runs for 300 ms, longer than the 20 + 200 = 220 ms after which a first
    // keep-alive without a noticed reply would close the connection.
    timing.keepalive_period = 20ms;
    timing.keepalive_reply = 200ms;
    auto run = net::Context::Make(io.get_executor());
    // Several keep-alive rounds pass while the tunnel is ready; then the run ends it.
    auto end_later = std::make_shared<asio::steady_timer>(io, 300ms);
    Outcome outcome =
        co_await attempt(run, kxd.ConfigFor("tcp"), Relays{}, timing, [&](const std::string&) {
          // The handler holds the timer and the run, so both last as long as the wait is pending,
          // even if the attempt is over sooner. The 300 ms began when the timer was made, not
          // here.
          end_later->async_wait([run, end_later](std::error_code) { run->Cancel(); });
        });
    EXPECT_EQ(outcome.ready_calls, 1);
    EXPECT_TRUE(run->Cancelled()) << "the connection ended before the run did: "
                                  << outcome.error.message();
  }());
}

TEST(Attempt, TheTcpRelayGetsTheVisitorsOfTheListener) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    auto run = net::Context::Make(io.get_executor());
    bool channel = false;
    Relays relays;
    // This relay, not the ready callback, ends the run: it waits for one visitor, notes whether a
    // channel came and cancels. If ready cancelled instead, the visitor might never be accepted.
    relays.tcp = [&](net::ContextPtr, ssh::ForwardListener& listener,
                     std::string target) -> asio::awaitable<void> {
      EXPECT_EQ(target, "127.0.0.1:9");
      auto accepted = co_await listener.Accept();
      channel = accepted.has_value();
      run->Cancel();
    };
    // A visitor connects to the public port once the tunnel is ready.
    tcp::socket visitor(io);
    Outcome outcome = co_await attempt(
        run, kxd.ConfigFor("tcp"), relays, quietTiming(), [&](const std::string& address) {
          auto port = std::stoi(address.substr(address.rfind(':') + 1));
          visitor.async_connect(
              {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
              [](std::error_code) {});
        });
    EXPECT_EQ(outcome.ready_calls, 1);
    EXPECT_TRUE(channel);
  }());
}

TEST(Attempt, TheUdpRelayGetsAnOfferSentRightAfterTheAttach) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    FaultSettings faults;
    // Set to the type a real visitor flow uses, the fault makes kxd offer a UDP channel without
    // any visitor. The offer may come before ready, so it must not be lost until the relay asks
    // for it.
    faults.unknown_channel_type = std::string(tunnel::kUdpChannelType);
    Kxd kxd(io, faults);
    auto run = net::Context::Make(io.get_executor());
    std::string offered;
    Relays relays;
    relays.udp = [&](net::ContextPtr, ssh::OfferQueue& offers,
                     std::string) -> asio::awaitable<void> {
      auto offer = co_await offers.Next();
      if (offer) offered = offer->type();
    };
    Outcome outcome = co_await attempt(run, kxd.ConfigFor("udp"), relays);
    EXPECT_EQ(outcome.ready_calls, 1);
    EXPECT_EQ(offered, tunnel::kUdpChannelType);
  }());
}

// Nothing of an attempt outlives it: by the time the attempt returns, its relay task has
// ended, whether the relay was waiting for a visitor or an offer. (The relays' own tasks are
// theirs to join: see the forward tests.)
TEST(Attempt, ItsRelayTaskEndsBeforeItReturns) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    for (std::string protocol : {"tcp", "udp"}) {
      SCOPED_TRACE(protocol);
      int started = 0;
      int running = 0;
      // Counts the relay as running for as long as its coroutine frame lives.
      struct Running {
        int& count;
        // Pre-increment yields the counter itself, so one expression counts up and binds the
        // reference that the destructor counts down.
        explicit Running(int& counter) : count(++counter) {}
        ~Running() { --count; }
      };
      Relays relays;
      relays.tcp = [&](net::ContextPtr, ssh::ForwardListener& listener,
                       std::string) -> asio::awaitable<void> {
        // As a local of the coroutine it is destroyed when the relay returns and also when its
        // suspended frame is destroyed, so both ways of ending count.
        Running mark(running);
        ++started;
        // Takes visitors until Accept gives nothing, so the relay is still waiting when the run is
        // cancelled.
        while (co_await listener.Accept()) {
        }
      };
      relays.udp = [&](net::ContextPtr, ssh::OfferQueue& offers,
                       std::string) -> asio::awaitable<void> {
        Running mark(running);
        ++started;
        while (co_await offers.Next()) {
        }
      };
      auto run = net::Context::Make(io.get_executor());
      Outcome outcome = co_await attempt(run, kxd.ConfigFor(protocol), relays);
      EXPECT_EQ(outcome.ready_calls, 1);
      // Without this, a relay that was never started would pass the next check.
      EXPECT_EQ(started, 1);
      EXPECT_EQ(running, 0) << "the relay outlived its attempt";
    }
  }());
}

// A metadata endpoint that serves `info`.
HttpScript serving(const tunnel::ConnectionInfo& info) {
  HttpScript script;
  script.body = tunnel::EncodeConnectionInfo(info);
  return script;
}

// An SSH endpoint that accepts connections and never says anything.
struct SilentEndpoint {
  // Port 0 lets the system pick a free port, which address() reads back.
  explicit SilentEndpoint(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  /// Accepts one connection and calls `accepted`; the socket stays open.
  void AcceptOne(std::function<void()> accepted) {
    acceptor.async_accept([this, accepted](std::error_code ec, tcp::socket socket) {
      ++connections;
      // Dropping the socket would close the connection, and the client would see an end instead of
      // silence.
      if (!ec) held = std::move(socket);
      if (accepted) accepted();
    });
  }
  tcp::acceptor acceptor;
  std::optional<tcp::socket> held;
  int connections = 0;
};

TEST(Attempt, ABadHostKeyRecordEndsItBeforeAnyConnection) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    SilentEndpoint endpoint(io);
    // The accept is pending from the start, so a connection made in spite of a bad record would be
    // counted.
    endpoint.AcceptOne(nullptr);
    Bytes with_extra = kxd.service->host_key();
    with_extra.push_back(0);
    Bytes cut = kxd.service->host_key();
    cut.pop_back();
    const std::string good = Base64Encode(kxd.service->host_key());
    // A good key spoilt in several ways: absent, a byte too long, a byte too short, or the right
    // key bytes in broken Base64. They must all give the same permanent error, which blames the
    // record and not the server's key.
    const std::string bad_keys[] = {
        "",
        Base64Encode(with_extra),
        Base64Encode(cut),
        good.substr(0, good.size() - 1),  // padding missing
        "!" + good.substr(1),             // outside the alphabet
    };
    for (const std::string& key : bad_keys) {
      ScriptedHttpServer metadata(io.get_executor(), serving({endpoint.address(), key, ""}));
      Config config{metadata.origin(), "", "tcp", "127.0.0.1:9"};
      Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), config);
      EXPECT_EQ(outcome.error, Error::Permanent(std::string(kHostKeyMetadataMessage))) << key;
    }
    // One check after the loop covers all the keys, as the count is never reset.
    EXPECT_EQ(endpoint.connections, 0);
  }());
}

TEST(Attempt, AnotherHostKeyThanTheRecordsIsRefusedPermanently) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    // Only its host key is used: the record pairs the address of the first service with the key of
    // the second, so the SSH side works but presents another key.
    Kxd other(io);
    ScriptedHttpServer metadata(
        io.get_executor(),
        serving({kxd.service->ssh_address(), Base64Encode(other.service->host_key()), ""}));
    Config config{metadata.origin(), "", "tcp", "127.0.0.1:9"};
    Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), config);
    EXPECT_EQ(outcome.error, Error::Permanent(std::string(kHostKeyMismatchMessage)));
  }());
}

TEST(Attempt, MetadataAndDialFailuresArePlain) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    const std::string key = Base64Encode(kxd.service->host_key());
    // Binding to port 0 and closing again yields an address where nothing listens, so the dial is
    // refused at once.
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string closed_address = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    HttpScript failing;
    failing.status = 503;
    // The rows fail at different steps: the metadata request, the dial, and the reading of an
    // address that has no colon.
    struct Case {
      std::string name;
      HttpScript metadata;
      Error want;
    } cases[] = {
        {"metadata status", failing, Error::Plain("connection metadata unavailable (HTTP 503)")},
        {"no SSH endpoint", serving({closed_address, key, ""}),
         Error::Plain(std::string(kServerUnavailableMessage))},
        {"an SSH endpoint that is no host and port", serving({"nowhere", key, ""}),
         Error::Plain("invalid SSH address")},
    };
    for (const Case& c : cases) {
      ScriptedHttpServer metadata(io.get_executor(), c.metadata);
      Config config{metadata.origin(), "", "tcp", "127.0.0.1:9"};
      Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), config);
      EXPECT_EQ(outcome.error, c.want) << c.name;
    }
  }());
}

TEST(Attempt, AnEndpointThatSaysNothingFailsTheHandshakeAtItsLimit) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    SilentEndpoint endpoint(io);
    endpoint.AcceptOne(nullptr);
    ScriptedHttpServer metadata(
        io.get_executor(),
        serving({endpoint.address(), Base64Encode(kxd.service->host_key()), ""}));
    AttemptTiming timing = quietTiming();
    // The endpoint accepts the TCP connection, so the dial succeeds and only the handshake limit,
    // cut to 200 ms, can end the attempt. One counted connection and an uncancelled run rule out
    // the other causes.
    timing.handshake = 200ms;
    auto run = net::Context::Make(io.get_executor());
    Config config{metadata.origin(), "", "tcp", "127.0.0.1:9"};
    Outcome outcome = co_await attempt(run, config, Relays{}, timing);
    EXPECT_EQ(outcome.error, Error::Plain(std::string(kHandshakeFailedMessage)));
    EXPECT_EQ(endpoint.connections, 1);
    EXPECT_FALSE(run->Cancelled());
  }());
}

TEST(Attempt, ASignalDuringTheHandshakeEndsItAtOnce) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    SilentEndpoint endpoint(io);
    auto run = net::Context::Make(io.get_executor());
    // The run is cancelled once the endpoint has the connection: the handshake is waiting.
    endpoint.AcceptOne([run] { run->Cancel(); });
    ScriptedHttpServer metadata(
        io.get_executor(),
        serving({endpoint.address(), Base64Encode(kxd.service->host_key()), ""}));
    // Only the cancellation can end this handshake within the test's time.
    AttemptTiming timing = quietTiming();
    timing.handshake = std::chrono::hours(1);
    Config config{metadata.origin(), "", "tcp", "127.0.0.1:9"};
    Outcome outcome = co_await attempt(run, config, Relays{}, timing);
    // A cancelled handshake gives the same plain message as one that ran into its limit, so a
    // caller can tell them apart only by the run's state.
    EXPECT_EQ(outcome.error, Error::Plain(std::string(kHandshakeFailedMessage)));
  }());
}

TEST(Attempt, ASignalWhileTheAddressIsAwaitedEndsIt) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    FaultSettings faults;
    // With no reply to the address request the attempt would wait, so the cancellation has to
    // reach it there.
    faults.address_reply = AddressReply::kNever;
    Kxd kxd(io, faults);
    auto run = net::Context::Make(io.get_executor());
    // The relay starts once the attach has succeeded and first runs while the attempt waits for
    // the address, whose reply never comes; it cancels the run then.
    Relays relays;
    relays.tcp = [run](net::ContextPtr, ssh::ForwardListener&,
                       std::string) -> asio::awaitable<void> {
      // Nothing here waits; the co_return after it is what makes the lambda a coroutine at all.
      run->Cancel();
      co_return;
    };
    Outcome outcome = co_await attempt(run, kxd.ConfigFor("tcp"), relays);
    // The attach had succeeded, but without an address the ready callback must not run.
    EXPECT_EQ(outcome.ready_calls, 0);
    EXPECT_FALSE(outcome.error.permanent());
  }());
}

// Every message an attempt can end with, written out as the user reads it (not through the
// constants the code uses, so that a typo in one fails here), each beside the outcome that
// produces it and with its kind.
TEST(Attempt, EveryMessageReadsAsWrittenHere) {
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    Kxd kxd(io);
    Kxd other(io);
    // With no code and no anonymous access, this service refuses the sign-in of the row marked
    // on_closed_service.
    Kxd closed_service(io, {}, /*anonymous=*/false);
    const std::string key = Base64Encode(kxd.service->host_key());
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string closed_address =
        "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    HttpScript unavailable;
    unavailable.status = 503;
    HttpScript not_json;
    not_json.body = "<html>";
    auto faulty = [&](auto change) {
      FaultSettings f;
      change(f);
      return f;
    };
    // Fields with defaults come last, so a row names only what it needs. metadata decides first;
    // without it on_closed_service picks the shared service, and otherwise a kxd is started with
    // the row's faults.
    struct Case {
      std::string text;
      bool permanent;
      // Where the attempt goes: a scripted metadata endpoint, or else a kxd with `faults`.
      std::optional<HttpScript> metadata;
      FaultSettings faults = {};
      std::string protocol = "tcp";
      bool on_closed_service = false;
    };
    // Each row breaks one thing and keeps the rest working: the host key rows point to a live
    // service, so the key alone can cause the error. The attach refusal appears twice because tcp
    // and udp attach with different requests.
    const Case cases[] = {
        {"connection metadata unavailable (HTTP 503)", false, unavailable},
        {"invalid connection metadata", false, not_json},
        {"invalid SSH address", false, serving({"nowhere", key, ""})},
        {"invalid SSH host key metadata", true, serving({kxd.service->ssh_address(), "", ""})},
        {"SSH server unavailable", false, serving({closed_address, key, ""})},
        {"SSH host key does not match the HTTPS endpoint", true,
         serving({kxd.service->ssh_address(), Base64Encode(other.service->host_key()), ""})},
        {"SSH handshake failed", false, std::nullopt,
         faulty([](auto& f) { f.auth_disconnect = "service going down"; })},
        {"tunnel code is incorrect, paused, or belongs to a different protocol",
         true,
         std::nullopt,
         {},
         "tcp",
         /*on_closed_service=*/true},
        {"tunnel cannot be attached; check whether it is already connected or paused", true,
         std::nullopt, faulty([](auto& f) { f.refuse_attach = true; })},
        {"tunnel cannot be attached; check whether it is already connected or paused", true,
         std::nullopt, faulty([](auto& f) { f.refuse_attach = true; }), "udp"},
        {"tunnel address unavailable", false, std::nullopt,
         faulty([](auto& f) { f.address_reply = AddressReply::kRefuse; })},
    };
    for (const Case& c : cases) {
      Config config;
      // Declared outside the branches, as the chosen server has to live until the attempt has
      // returned; a row fills at most one of the two.
      std::optional<ScriptedHttpServer> metadata;
      std::optional<Kxd> faulty_kxd;
      if (c.metadata) {
        metadata.emplace(io.get_executor(), *c.metadata);
        config = Config{metadata->origin(), "", c.protocol, "127.0.0.1:9"};
      } else if (c.on_closed_service) {
        config = closed_service.ConfigFor(c.protocol);
      } else {
        faulty_kxd.emplace(io, c.faults);
        config = faulty_kxd->ConfigFor(c.protocol);
      }
      Outcome outcome = co_await attempt(net::Context::Make(io.get_executor()), config);
      EXPECT_EQ(outcome.error.message(), c.text);
      EXPECT_EQ(outcome.error.permanent(), c.permanent) << c.text;
      EXPECT_EQ(outcome.ready_calls, 0) << c.text;
    }
  }());
}

}  // namespace
}  // namespace kx::client
