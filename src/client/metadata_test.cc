/*
 * Pins down the metadata lookup at two levels: response bodies handed straight to the decoder, and
 * whole lookups against a scripted HTTP server on loopback. Both are table driven, so a new case
 * is usually a new row, built with the small script helpers. `lookUp` carries the second table: it
 * sets up a fresh loop, server and context, runs the coroutine to its end and hands back the
 * outcome together with what the server saw. The tests for a missing server and for cancellation
 * do without it, as they need a dead port and a context they can cancel.
 */
#include "client/metadata.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/async.h"
#include "tests/support/scripted_http.h"

namespace kx::client {
namespace {

using namespace std::chrono_literals;
using kx::testing::HttpScript;
using kx::testing::RunToEnd;
using kx::testing::RunUntilIdle;
using kx::testing::ScriptedHttpServer;
using tunnel::ConnectionInfo;

// One body and the record it must decode to. The whole record is compared, so a field that the
// body does not set must come out empty.
struct DecodeCase {
  std::string name;
  std::string body;
  std::optional<ConnectionInfo> want;  // unset: "invalid connection metadata"
};

TEST(DecodeConnectionMetadata, ReadsTheFirstValueLeniently) {
  // As long as the body limit by itself, so any JSON around it crosses the limit. In the last row
  // 34 characters precede the value; the cut at 16384 leaves 16350 of the x's and no closing
  // quote. The address has been read by then, yet the decoder must fail rather than return half a
  // record.
  const std::string big_value(kMetadataBodyLimit, 'x');
  // The rows on repeated names tell document order from sorted order: sorted by bytes, ADDRESS,
  // Address, address would end on "b:2" instead of "c:3". The Kelvin sign literal is split before
  // "ey" because a hex escape takes every hex digit that follows, and "e" is one.
  const DecodeCase cases[] = {
      {"all three", R"({"address":"h:22","host_key":"AAAA","public_domain":"d"})",
       ConnectionInfo{"h:22", "AAAA", "d"}},
      {"text after the value is not examined", R"({"address":"h:22"} <html>not json)",
       ConnectionInfo{"h:22", "", ""}},
      {"a second value is not read", R"({"address":"a:1"}{"address":5})",
       ConnectionInfo{"a:1", "", ""}},
      {"names in capitals", R"({"ADDRESS":"h:1","Host_Key":"k","PUBLIC_domain":"d"})",
       ConnectionInfo{"h:1", "k", "d"}},
      {"kelvin sign and long s fold onto k and s",
       "{\"host_\xE2\x84\xAA"
       "ey\":\"k\",\"addre\xC5\xBF\xC5\xBF\":\"h:1\"}",
       ConnectionInfo{"h:1", "k", ""}},
      {"the underscore must be there", R"({"hostkey":"k","publicdomain":"d","address":"h:1"})",
       ConnectionInfo{"h:1", "", ""}},
      {"other members ignored, of any type", R"({"x":[1,{"y":null}],"address":"h:1","n":3})",
       ConnectionInfo{"h:1", "", ""}},
      {"only an address", R"({"address":"h:1"})", ConnectionInfo{"h:1", "", ""}},
      {"null members stay empty", R"({"address":null,"host_key":null})", ConnectionInfo{}},
      {"a later member of the same name wins", R"({"address":"a:1","Address":"b:2"})",
       ConnectionInfo{"b:2", "", ""}},
      {"members apply in document order",
       R"({"address":"good:1","Address":"bad:2","address":"good:1"})",
       ConnectionInfo{"good:1", "", ""}},
      {"the last of three spellings wins", R"({"ADDRESS":"a:1","address":"b:2","Address":"c:3"})",
       ConnectionInfo{"c:3", "", ""}},
      {"a nested member of the same name is not the field",
       R"({"address":"a:1","x":{"address":"b:2"},"y":[{"address":"c:3"}]})",
       ConnectionInfo{"a:1", "", ""}},
      {"a null after a string keeps the string", R"({"address":"a:1","ADDRESS":null})",
       ConnectionInfo{"a:1", "", ""}},
      {"escapes decoded", R"({"address":"\u0068\t:1"})", ConnectionInfo{"h\t:1", "", ""}},
      {"top-level null", "null", ConnectionInfo{}},
      {"leading white space", " \r\n\t{\"address\":\"h:1\"}", ConnectionInfo{"h:1", "", ""}},
      {"empty body", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"malformed", R"({"address":"h:1",})", std::nullopt},
      {"cut off", R"({"address":"h:1")", std::nullopt},
      {"address as a number", R"({"address":5})", std::nullopt},
      {"host key as an object", R"({"address":"h:1","host_key":{}})", std::nullopt},
      {"public domain as a bool", R"({"public_domain":true})", std::nullopt},
      {"a top-level array", R"([{"address":"h:1"}])", std::nullopt},
      {"a top-level string", R"("h:1")", std::nullopt},
      {"a top-level number", "42", std::nullopt},
      {"a value cut off at the body limit",
       (R"({"address":"h:1","public_domain":")" + big_value + R"("})")
           .substr(0, kMetadataBodyLimit),
       std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    auto got = DecodeConnectionMetadata(c.body);
    if (c.want) {
      // Has to be an ASSERT, since the next line dereferences the result. It also leaves the test
      // at the first such failure, so later rows go unchecked until that one is mended.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), Error::Plain("invalid connection metadata")) << c.name;
    }
  }
}

// Runs `Connection` against a server with `script` and returns its outcome.
struct Lookup {
  // Starts as a failure because a default result would be an empty record, which could pass for a
  // real outcome.
  Result<ConnectionInfo> result = Fail("not run");
  std::size_t requests = 0;
  std::string first_request;
};

Lookup lookUp(const HttpScript& script, MetadataTiming timing = {}) {
  // Declared first so that it is destroyed last: the server and the context both work on its
  // executor.
  asio::io_context io;
  ScriptedHttpServer server(io.get_executor(), script);
  Lookup lookup;
  auto context = net::Context::Make(io.get_executor());
  // The 30 s guard lies above the default exchange limit of 10 s, so a lookup that stalls ends
  // with its own error before the guard is reached.
  lookup.result = RunToEnd(io, Connection(context, server.origin(), timing), 30s);
  // Let the server note requests that are still on their way (none are expected).
  RunUntilIdle(io);
  // Read after the loop has gone idle; counted earlier, a stray second request could be missed.
  lookup.requests = server.requests().size();
  if (lookup.requests > 0) lookup.first_request = server.requests()[0];
  return lookup;
}

// Scripts built field by field (designated initialisers would have to name every field).
HttpScript answer(int status, std::string body, std::string headers = "") {
  HttpScript script;
  script.status = status;
  script.body = std::move(body);
  script.headers = std::move(headers);
  return script;
}
HttpScript ok(std::string body) { return answer(200, std::move(body)); }
HttpScript lateBody(std::string body, std::chrono::milliseconds delay) {
  HttpScript script = ok(std::move(body));
  // Holds back the body alone. The status gets through first, which is what separates this script
  // from a silent one.
  script.body_delay = delay;
  return script;
}
// Accepts the request and leaves it unanswered; the callback, if set, tells the test that the
// request has arrived.
HttpScript silent(std::function<void(const std::string&)> on_request = nullptr) {
  HttpScript script;
  script.silent = true;
  script.on_request = std::move(on_request);
  return script;
}

// Unlike in the decoder's table, failures here differ in their message, so each row carries a full
// result.
struct ResponseCase {
  std::string name;
  HttpScript script;
  Result<ConnectionInfo> want;
};

TEST(Connection, MapsEveryResponseToItsRecordOrMessage) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIA==";
  // Valid JSON of 34 + 16384 + 2 = 16420 bytes, so what makes it fail is the lookup's own body
  // limit, which cuts inside the last string.
  const std::string long_json =
      R"({"address":"h:1","public_domain":")" + std::string(kMetadataBodyLimit, 'd') + R"("})";
  // An empty body fails in the decoder, while "null" decodes to an empty record and fails one step
  // later, at the address check. Port 99999 would wrap to 34463 in 16 bits, hence the row that
  // wants it refused.
  const ResponseCase cases[] = {
      {"a record", ok(R"({"address":"127.0.0.1:22","host_key":")" + key + R"("})"),
       ConnectionInfo{"127.0.0.1:22", key, ""}},
      {"text after the record", ok(R"({"address":"[::1]:22"} trailing junk)"),
       ConnectionInfo{"[::1]:22", "", ""}},
      {"empty host passes", ok(R"({"address":":22"})"), ConnectionInfo{":22", "", ""}},
      {"empty port passes", ok(R"({"address":"h:"})"), ConnectionInfo{"h:", "", ""}},
      {"301 not followed", answer(301, "moved", "Location: /elsewhere\r\n"),
       Fail("connection metadata unavailable (HTTP 301)")},
      {"302 not followed", answer(302, "", "Location: http://127.0.0.1:1/api/connection\r\n"),
       Fail("connection metadata unavailable (HTTP 302)")},
      {"500 whatever its body", answer(500, R"({"address":"h:1"})"),
       Fail("connection metadata unavailable (HTTP 500)")},
      {"404", answer(404, ""), Fail("connection metadata unavailable (HTTP 404)")},
      {"empty body", ok(""), Fail("invalid connection metadata")},
      {"null body", ok("null"), Fail("invalid SSH address")},
      {"address as a number", ok(R"({"address":22})"), Fail("invalid connection metadata")},
      {"longer than the body limit", ok(long_json), Fail("invalid connection metadata")},
      {"address without a port", ok(R"({"address":"host"})"), Fail("invalid SSH address")},
      {"colon in an unbracketed host", ok(R"({"address":"::1:22"})"), Fail("invalid SSH address")},
      {"misplaced bracket", ok(R"({"address":"[h]x:22"})"), Fail("invalid SSH address")},
      // The port rule of the splitter: a decimal number of 1 to 65535, no service name.
      {"port beyond 16 bits", ok(R"({"address":"h:99999"})"), Fail("invalid SSH address")},
      {"port 0", ok(R"({"address":"h:0"})"), Fail("invalid SSH address")},
      {"port as a service name", ok(R"({"address":"h:ssh"})"), Fail("invalid SSH address")},
      {"port with a blank", ok(R"({"address":"h: 22"})"), Fail("invalid SSH address")},
      {"port 65535 passes", ok(R"({"address":"h:65535"})"), ConnectionInfo{"h:65535", "", ""}},
      // A control character in the host: a NUL would cut it short at the name lookup.
      {"NUL in the host", ok(R"({"address":"good.example\u0000.evil:22"})"),
       Fail("invalid SSH address")},
      {"line feed in the host", ok(R"({"address":"h\n:22"})"), Fail("invalid SSH address")},
      {"escape in the host", ok(R"({"address":"h\u001b[2J:22"})"), Fail("invalid SSH address")},
      {"DEL in the host", ok(R"({"address":"h\u007f:22"})"), Fail("invalid SSH address")},
  };
  for (const ResponseCase& c : cases) {
    Lookup lookup = lookUp(c.script);
    EXPECT_EQ(lookup.result, c.want) << c.name;
    // Exactly one request, for errors and redirects too: a retry, or following the 301 to this
    // same server, would make it two.
    EXPECT_EQ(lookup.requests, 1u) << c.name;
    EXPECT_EQ(lookup.first_request, "GET /api/connection HTTP/1.1") << c.name;
  }
}

// Both slow lookups run into the same 300 ms limit; the message depends on whether the status had
// arrived by then.
TEST(Connection, TimeBeforeTheResponseAndWhileTheBodyIsReadAreToldApart) {
  MetadataTiming quick;
  quick.exchange = 300ms;
  Lookup no_answer = lookUp(silent(), quick);
  EXPECT_EQ(no_answer.result, Fail("connection metadata unavailable"));

  Lookup late_body = lookUp(lateBody(R"({"address":"h:1"})", 2s), quick);
  EXPECT_EQ(late_body.result, Fail("invalid connection metadata"));

  // The same late body within the limit is read.
  Lookup in_time = lookUp(lateBody(R"({"address":"h:1"})", 50ms));
  EXPECT_EQ(in_time.result, (ConnectionInfo{"h:1", "", ""}));
}

TEST(Connection, NoServerIsUnavailable) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port must be read while the acceptor is open, as a closed one has no local endpoint.
  // Closing it then leaves a port that was just free and has no listener.
  std::string origin = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto context = net::Context::Make(io.get_executor());
  EXPECT_EQ(RunToEnd(io, Connection(context, origin), 30s),
            Fail("connection metadata unavailable"));
}

TEST(Connection, CancellationEndsAHangingLookup) {
  asio::io_context io;
  // Made before the server, whose script captures this variable by reference and so must not
  // outlive it.
  auto context = net::Context::Make(io.get_executor());
  // Cancelled once the server has the request, so the lookup surely waits for the answer.
  ScriptedHttpServer server(io.get_executor(),
                            silent([&](const std::string&) { context->Cancel(); }));
  // A limit far beyond the test's own, so that only the cancellation can end the lookup.
  EXPECT_EQ(
      RunToEnd(io, Connection(context, server.origin(), MetadataTiming{std::chrono::hours(1)}),
               30s),
      Fail("connection metadata unavailable"));
}

}  // namespace
}  // namespace kx::client
