/*
 * Checks the request rewriter, its refusal pages and the first-request peek by exact bytes in and
 * exact bytes out. Most of it is a table: each Case holds a visitor's stream, the whole output
 * expected for it and the state the rewriter must end in. check() plays a case through a fresh
 * rewriter in given piece sizes, and the parameterized test repeats that whole, byte by byte and
 * in random splits, since the result must not depend on how the bytes arrive. The plain tests
 * after the table cover the head bound, the cleaning of kxd's own values, the refusal answers and
 * PeekFirstRequest.
 */
#include "service/http_rewriter.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kx::service {
namespace {

using namespace std::string_literals;
using State = FirstRequest::State;
constexpr auto k400 = HttpRefusal::kBadRequest;
constexpr auto k431 = HttpRefusal::kHeadersTooLarge;

// What kxd adds to each head, for the visitor 203.0.113.7 over TLS.
std::string added(std::string_view host) {
  // These three lines must keep the order in which the rewriter writes them, because the output is
  // compared byte for byte.
  std::string out = "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: https\r\n";
  // An empty host stands for a request without a Host when the visitor asked for no name: the line
  // is then absent, not present with an empty value.
  if (!host.empty()) out += "X-Forwarded-Host: " + std::string(host) + "\r\n";
  // The last CRLF is the empty line that ends the head. An expected head is therefore the field
  // lines plus added(), without a further CRLF.
  return out + "\r\n";
}

// Comparing strings rather than byte vectors lets a failed expectation print the two streams as
// text.
std::string text(const Bytes& bytes) { return std::string(AsText(bytes)); }

// The empty line is left off on purpose: an input appends "\r\n" to it, an expected output appends
// added(), which brings its own. The same holds for kPost, to which a case first adds the fields
// that frame its body.
const std::string kGet = "GET /a?b=c HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n";
const std::string kPost = "POST /up HTTP/1.1\r\nHost: a.test\r\n";
// A body that reads like a request with a forged header: it must go through untouched.
const std::string kBody = "GET / HTTP/1.1\r\nHost: b\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";

// One visitor stream with all that is expected of it. The expectations describe the end of the
// stream, so they hold for every way of cutting the input into pieces.
struct Case {
  std::string name;
  std::string input;
  std::string output;  // everything forwarded
  // Empty when the stream must be accepted to its end.
  std::optional<HttpRefusal> refusal;
  std::uint64_t requests = 0;
  bool passing_through = false;
  std::string host;  // the name the visitor asked for; empty: each request's Host
};

// Builds a Case with the two rarely used members last and defaulted, so that a table entry names a
// switch of protocol or a visitor's name only where it matters.
Case Forward(std::string name, std::string input, std::string output,
             std::optional<HttpRefusal> refusal, std::uint64_t requests,
             bool passing_through = false, std::string host = "") {
  return Case{std::move(name), std::move(input), std::move(output), refusal,
              requests,        passing_through,  std::move(host)};
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it a failure would dump the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A chunked body refused after `chunks`: its head and what came before the fault go out.
Case BadChunk(std::string name, std::string chunks, std::string forwarded) {
  // The head is valid by itself, so it has gone out and been counted before the first chunk is
  // read: hence one request and a 400. `forwarded` also holds the chunk bytes that passed before
  // the fault: for "1\r\nxy" that is "1\r\nx", since the data byte is passed on before the y in
  // place of the CRLF is seen.
  const std::string head = kPost + "Transfer-Encoding: chunked\r\n";
  return Forward(std::move(name), head + "\r\n" + chunks, head + added("a.test") + forwarded, k400,
                 1);
}

// A stream refused in its first head: nothing goes out.
Case Refused(std::string name, std::string input, HttpRefusal refusal = k400) {
  // No output and a count of 0 go together: this is the state in which kxd may still answer the
  // visitor itself.
  return Forward(std::move(name), std::move(input), "", refusal, 0);
}

// The table behind RewriterTest. Each name becomes part of a test name, so it has to be unique and
// made of letters and digits only.
std::vector<Case> cases() {
  // Longer than the default bound of 8 * 1024 = 8192 bytes by itself, so whatever head holds it is
  // too large.
  const std::string big(9000, 'x');
  // Some inputs are chosen for their numbers. "00000B" is 11, the length of the kBody.substr(0,
  // 11) that follows it. The overflowing chunk size has 17 hex digits and is 2^64 + 1: cut to 64
  // bits it would read as 1, which the single x after it would fit. The huge Content-Length still
  // fits 64 unsigned bits but is above 2^63 - 1, and is refused all the same. In "NoSwitch" kBody
  // stands where a request is due, so there its forged header is taken out, while as a body or as
  // raw bytes it passes unchanged.
  return {
      Forward("Get", kGet + "\r\n", kGet + added("a.test"), {}, 1),
      Forward("KeepAliveAndPipelined",
              kGet + "\r\n" + "\r\nHEAD / HTTP/1.0\r\n\r\n" +
                  "OPTIONS * HTTP/1.1\r\nHost: A.test:80\r\n\r\n",
              kGet + added("myapp.tunnel.test") + "HEAD / HTTP/1.0\r\n" +
                  added("myapp.tunnel.test") + "OPTIONS * HTTP/1.1\r\nHost: A.test:80\r\n" +
                  added("myapp.tunnel.test"),
              {}, 3, false, "myapp.tunnel.test"),
      Forward(
          "HostOfEachRequest", kGet + "\r\nGET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
          kGet + added("a.test") + "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + added("[::1]:8080"),
          {}, 2),
      Forward("ContentLength",
              kPost + "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody +
                  kGet + "\r\n",
              kPost + "Content-Length: " + std::to_string(kBody.size()) + "\r\n" + added("a.test") +
                  kBody + kGet + added("a.test"),
              {}, 2),
      Forward(
          "ContentLengthRepeated", kPost + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nokGET",
          kPost + "Content-Length: 2, 2\r\nContent-Length: 2\r\n" + added("a.test") + "ok", {}, 1),
      Forward("Chunked",
              kPost + "Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n" +
                  "5;name=value;q=\"a \\\"b\\\" ;c\"\r\nhello\r\n00000B \t; ext\r\n" +
                  kBody.substr(0, 11) +
                  "\r\n0\r\nTrailer-One: x\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n" + kGet + "\r\n",
              kPost + "Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n" +
                  added("a.test") +
                  "5;name=value;q=\"a \\\"b\\\" ;c\"\r\nhello\r\n00000B \t; ext\r\n" +
                  kBody.substr(0, 11) + "\r\n0\r\nTrailer-One: x\r\n\r\n" + kGet + added("a.test"),
              {}, 2),
      Forward(
          "ForwardedHeadersReplaced",
          "GET / HTTP/1.1\r\nX-Forwarded-For: 6.6.6.6\r\nHost: a.test\r\nx-forwarded-proto: "
          "http\r\n"
          "X-FORWARDED-HOST: evil.test\r\nForwarded: for=6.6.6.6\r\nX-Forwarded-Port: 1\r\n\r\n",
          "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-Port: 1\r\n" + added("myapp.tunnel.test"),
          {}, 1, false, "myapp.tunnel.test"),
      Forward("WebSocketThenRaw",
              "GET /ws HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive, Upgrade\r\n"
              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n\x81\x05hello" +
                  kBody,
              "GET /ws HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive, Upgrade\r\n"
              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
                  added("a.test") + "\x81\x05hello" + kBody,
              {}, 1, true),
      Forward("UpgradeAfterBody",
              kPost + "Connection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nok" + kBody,
              kPost + "Connection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n" +
                  added("a.test") + "ok" + kBody,
              {}, 1, true),
      Forward("ConnectThenRaw",
              "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n\x16\x03\x01" + kBody,
              "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n" + added("a.test:443") +
                  "\x16\x03\x01" + kBody,
              {}, 1, true),
      // Upgrade without "Connection: upgrade", or in HTTP/1.0, switches nothing.
      Forward("NoSwitch",
              "GET / HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\n\r\n"
              "GET / HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n" +
                  kBody,
              "GET / HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\n" + added("a.test") +
                  "GET / HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + added("") +
                  "GET / HTTP/1.1\r\nHost: b\r\n" + added("b"),
              {}, 3),
      Forward("TooLarge", "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", "", k431, 0),
      Forward("TooLargeSecond", kGet + "\r\n" + "GET /" + big, kGet + added("a.test"), k431, 1),
      Forward("RefusedAfterAWholeRequest",
              kGet + "\r\nGET / HTTP/1.1\r\nHost: a\r\nX : y\r\n\r\n" + kGet,
              kGet + added("a.test"), k400, 1),
      Forward("BadChunkAfterHead",
              kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\nz\r\nzz\r\n",
              kPost + "Transfer-Encoding: chunked\r\n" + added("a.test") + "2\r\nok\r\n", k400, 1),
      Refused("LengthAndChunked",
              kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Refused("ChunkedAndLength",
              kPost + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"),
      Refused("LengthsDiffer", kPost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
      Refused("LengthListDiffers", kPost + "Content-Length: 3, 4\r\n\r\nabcd"),
      Refused("LengthSigned", kPost + "Content-Length: +3\r\n\r\nabc"),
      Refused("LengthEmpty", kPost + "Content-Length: \r\n\r\n"),
      Refused("LengthHex", kPost + "Content-Length: 0x3\r\n\r\nabc"),
      Refused("LengthHuge", kPost + "Content-Length: 9999999999999999999\r\n\r\n"),
      Refused("ChunkedNotLast", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"),
      Refused("ChunkedTwice",
              kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Refused("NotChunked", kPost + "Transfer-Encoding: gzip\r\n\r\nabc"),
      Refused("ChunkedWithParameter", kPost + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n"),
      Refused("TransferEncodingEmpty", kPost + "Transfer-Encoding: \r\n\r\n"),
      Refused("ChunkedInHttp10",
              "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Refused("ConnectWithBody", "CONNECT a:1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"),
      Refused("ObsFold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n"),
      Refused("SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"),
      Refused("TabBeforeColon", "GET / HTTP/1.1\r\nHost:a\r\nContent-Length\t: 1\r\n\r\nx"),
      Refused("NoColon", "GET / HTTP/1.1\r\nHost: a\r\nJust text\r\n\r\n"),
      Refused("EmptyName", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n"),
      Refused("BareCr", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 1\r\n\r\nx"),
      Refused("BareLf", "GET / HTTP/1.1\nHost: a\n\n"),
      Refused("BareLfInHead", "GET / HTTP/1.1\r\nHost: a\r\nX: a\nY: b\r\n\r\n"),
      Refused("NulInValue", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s),
      Refused("TlsHandshake", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s),
      // Past the bound too, the first bad byte decides, as it does when the bytes trickle in.
      Refused("TlsHandshakeLong", "\x16\x03\x01\x20\x00"s + std::string(9000, 'x')),
      Refused("BadMethod", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("NoMethod", " / HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("TwoSpaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("ControlInTarget", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("EightBitTarget", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("AsteriskForGet", "GET * HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("ConnectToPath", "CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n"),
      Refused("Version2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"),
      Refused("VersionLong", "GET / HTTP/1.10\r\nHost: a\r\n\r\n"),
      Refused("VersionLowerCase", "GET / http/1.1\r\nHost: a\r\n\r\n"),
      Refused("NoVersion", "GET /\r\nHost: a\r\n\r\n"),
      Refused("NoHost", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"),
      Refused("TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
      Refused("HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"),
      Refused("HostWithBadPort", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n"),
      Refused("HostUnclosedBracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n"),
      Refused("ConnectionDropsForwarded",
              "GET / HTTP/1.1\r\nHost: a\r\nConnection: close, X-Forwarded-For\r\n\r\n"),
      BadChunk("ChunkSizeNotHex", "g\r\n", ""),
      BadChunk("ChunkSizeEmpty", ";a\r\n", ""),
      BadChunk("ChunkSizeBlankAfter", "5 \r\nhello\r\n", ""),
      BadChunk("ChunkSizeNegative", "-5\r\n", ""),
      BadChunk("ChunkSizeOverflow", "10000000000000001\r\nx", ""),
      BadChunk("ChunkExtensionBad", "1;a=\"b\r\nx\r\n", ""),
      BadChunk("ChunkExtensionBareLf", "1;a\nx\r\n", ""),
      BadChunk("ChunkWithoutCrLf", "1\r\nxy\r\n0\r\n", "1\r\nx"),
      BadChunk("TrailerObsFold", "0\r\nA: b\r\n c\r\n\r\n", "0\r\nA: b\r\n"),
  };
}

class RewriterTest : public ::testing::TestWithParam<Case> {};

// Runs `input` through a rewriter in the pieces `sizes` gives (cycled), then feeds more bytes
// to check that nothing goes out after a refusal.
void check(const Case& c, const std::vector<std::size_t>& sizes, const std::string& how) {
  // Every way of splitting runs the same expectations, so the label is what tells which split
  // failed.
  SCOPED_TRACE(how);
  // A rewriter keeps its place in the stream and its refusal for good, so each run needs a new
  // one.
  RequestRewriter rewriter({"203.0.113.7", "https", c.host});
  Bytes out;
  const ByteView input = AsBytes(c.input);
  std::optional<HttpRefusal> refusal;
  // `k` walks through `sizes` and starts over at its end, and the last piece is cut to what is
  // left: sizes {3, 5} over 10 bytes give pieces of 3, 5 and 2. `sizes` must not be empty, and
  // must hold something above 0, or the loop would never end. It does not stop at a refusal, so
  // the remaining pieces also test that nothing more goes out.
  for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], input.size() - at);
    // Overwriting the result loses nothing, as Feed returns an earlier refusal again on each later
    // call. The size check after it runs per piece, with the longest host of the table as the
    // allowance for each head, so bytes sent too early or twice show up at the piece that caused
    // them.
    refusal = rewriter.Feed(input.subspan(at, n), out);
    // What has gone out: at most what came in and kxd's headers of each head.
    EXPECT_LE(out.size(), at + n + rewriter.requests() * added("myapp.tunnel.test").size());
    at += n;
  }
  EXPECT_EQ(text(out), c.output);
  EXPECT_EQ(refusal, c.refusal);
  EXPECT_EQ(rewriter.refusal(), c.refusal);
  EXPECT_EQ(rewriter.requests(), c.requests);
  EXPECT_EQ(rewriter.passing_through(), c.passing_through);
  // The bytes fed here are a valid request: a rewriter that recovered at the next request line
  // would forward it, and the size of `out` would grow.
  if (c.refusal) {
    const std::size_t size = out.size();
    EXPECT_EQ(rewriter.Feed(AsBytes(kGet + "\r\n"), out), c.refusal);
    EXPECT_EQ(out.size(), size);
  }
}

TEST_P(RewriterTest, WholeByteByByteAndRandomSplits) {
  const Case& c = GetParam();
  // One more than the input's length still gives a single piece, because check() cuts it to what
  // is there, and it keeps the size above 0 for an empty input.
  check(c, {c.input.size() + 1}, "whole");
  check(c, {1}, "byte by byte");
  // The fixed seed makes a failing round come back on the next run, so its number in the trace is
  // enough to find it.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Pieces of 1 to 40 bytes are short enough to cut through request lines, field names and CRLF
    // pairs, and long enough to hold several short lines at once.
    std::vector<std::size_t> sizes(16);
    for (std::size_t& size : sizes)
      size = std::uniform_int_distribution<std::size_t>(1, 40)(random);
    check(c, sizes, "random split " + std::to_string(round));
  }
}

// The generator uses the case's name as the suffix of the test's name, so one case can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, RewriterTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The bound is the head's bytes, empty lines before it and its own empty line included.
TEST(RewriterBoundTest, HeadAtTheLimitPassesOneByteMoreIsRefused) {
  // The second round puts an empty line before the request line. It is dropped from the output but
  // still counts towards the bound.
  for (const std::string lead : {"", "\r\n"}) {
    const std::string start = lead + "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    // The filler brings the head to 100 bytes, the 4 being the CRLF of the last field and the
    // empty line. Without a lead `start` has 28 bytes, so 68 are filled in: 28 + 68 + 4 = 100.
    // With the lead it is 30 and 66.
    const std::string head = start + std::string(100 - start.size() - 4, 'y') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 100u);
    // The same 100 bytes against both bounds show that the bound is inclusive: 100 lets them pass,
    // 99 refuses them before anything is counted.
    for (const std::size_t limit : {std::size_t{100}, std::size_t{99}}) {
      RequestRewriter rewriter({"::1", "http", ""}, limit);
      Bytes out;
      const auto refusal = rewriter.Feed(AsBytes(head), out);
      EXPECT_EQ(refusal, limit == 100 ? std::nullopt : std::optional(k431)) << limit;
      EXPECT_EQ(rewriter.requests(), limit == 100 ? 1u : 0u);
    }
  }
}

// Values kxd sets cannot end their line, whatever they hold.
TEST(RewriterFieldsTest, ControlBytesOfTheFieldsAreDropped) {
  // Each of the three values tries to end its line in another way: CRLF with a whole field after
  // it, a lone LF, and an empty line that would end the head.
  RequestRewriter rewriter({"1.2.3.4\r\nX-Evil: 1", "https\n", "a\r\n\r\nb"});
  Bytes out;
  EXPECT_EQ(rewriter.Feed(AsBytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), out), std::nullopt);
  EXPECT_EQ(text(out),
            "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4X-Evil: 1\r\n"
            "X-Forwarded-Proto: https\r\nX-Forwarded-Host: ab\r\n\r\n");
}

TEST(RefusalAnswerTest, WholeResponsesThatClose) {
  for (const auto& [refusal, status] :
       {std::pair{k400, "HTTP/1.1 400 Bad Request\r\n"},
        std::pair{k431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"}}) {
    const std::string answer = RefusalAnswer(refusal);
    EXPECT_TRUE(answer.starts_with(status)) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    // The body begins after the 4 bytes of the empty line. The length is worked out from the
    // answer itself, so the text of the page may change without touching this test, but
    // Content-Length must follow it.
    const std::size_t body = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - body) + "\r\n"),
              std::string::npos);
  }
}

// One beginning of a connection and what the peek must make of it. Host and target are compared
// only for kDone, and the refusal only for kRefused, so entries leave the others at empty or
// default values.
struct PeekCase {
  std::string input;
  State state;
  std::string host;    // kDone
  std::string target;  // kDone
  HttpRefusal refusal = k400;
};

TEST(PeekFirstRequestTest, HostOfTheFirstHead) {
  // The hosts are expected without port, case or trailing dot, as tunnels are picked by them. The
  // head with Content-Length 9 has only 2 bytes of body behind it and is still kDone: the peek
  // waits for the head, not for the body. The last entry never ends its head, yet is refused
  // rather than kNeedMore, since no further bytes could bring it back under the bound.
  const std::vector<PeekCase> peeks = {
      {"GET /x HTTP/1.1\r\nHost: MyApp.Tunnel.Test:8080\r\n\r\n", State::kDone, "myapp.tunnel.test",
       "/x"},
      {"GET / HTTP/1.1\r\nHost: myapp.tunnel.test.\r\n\r\n", State::kDone, "myapp.tunnel.test",
       "/"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", State::kDone, "[::1]", "/"},
      {"GET / HTTP/1.0\r\n\r\n", State::kDone, "", "/"},
      // Only the first head counts: what follows it is not looked at.
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n\x16\x03\x01", State::kDone, "a", "/"},
      {"\r\nGET http://b/c HTTP/1.1\r\nHost: b\r\nContent-Length: 9\r\n\r\nab", State::kDone, "b",
       "http://b/c"},
      {"GET / HTTP/1.1\r\nHost: a", State::kNeedMore, "", ""},
      {"", State::kNeedMore, "", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", State::kRefused, "", ""},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", State::kRefused, "", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, State::kRefused, "", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'x'), State::kRefused, "", "", k431},
  };
  for (const PeekCase& p : peeks) {
    // Cut to 60 bytes so that the entry of more than 9000 does not flood the message.
    SCOPED_TRACE(p.input.substr(0, 60));
    const FirstRequest first = PeekFirstRequest(AsBytes(p.input));
    // Fatal, unlike the checks below: with the wrong state the other members have no meaning. It
    // ends the whole test, so later entries are not tried.
    ASSERT_EQ(first.state, p.state);
    if (p.state == State::kDone) {
      EXPECT_EQ(first.head.host, p.host);
      EXPECT_EQ(first.head.target, p.target);
    }
    if (p.state == State::kRefused) {
      EXPECT_EQ(first.refusal, p.refusal);
    }
  }
}

}  // namespace
}  // namespace kx::service
