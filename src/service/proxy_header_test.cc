/*
 * Runs the PROXY header parser, the network matching and the socket reader over tables of inputs.
 * Two builders assemble version 2 headers byte by byte, and both the parser table and the socket
 * tests use them, so a mistake in a builder shows up in both. Each parser case is parsed whole and
 * then cut at each shorter length, which checks the promises about `need` that exact reading rests
 * on. The socket tests then send headers in two pieces over a loopback pair and check what is left
 * in the socket, and finally how a read fails.
 */
#include "service/proxy_header.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "tests/support/async.h"
#include "tests/support/sockets.h"

namespace kx::service {
namespace {

using asio::ip::tcp;
using State = ProxyParse::State;
using kx::testing::kUseTuple;
using kx::testing::LoopbackSocketPair;
using kx::testing::RunToEnd;

// Version 2's signature with version 2 and the command, then family/transport and length.
std::string v2(std::uint8_t command, std::uint8_t family, std::string block) {
  // The length 12 is needed because the signature holds a NUL: built from the literal alone, the
  // string would end after its first four bytes.
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  // Version and command share a byte, the version in the high half: command 1 gives 0x21, command
  // 0 gives 0x20.
  out += static_cast<char>(0x20 | command);
  out += static_cast<char>(family);
  // The length goes high byte first and counts the block alone, not the 16 bytes before it. The
  // 497-byte block of V2PastLimit gives 0x01 0xF1, for a header of 513 bytes.
  out += static_cast<char>(block.size() >> 8);
  out += static_cast<char>(block.size() & 0xFF);
  return out + block;
}

// Takes ints so that values above 127, such as 0x9C, can stand in a braced list without a
// narrowing error where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kInet = bytes({127, 0, 0, 7, 127, 0, 0, 1, 0x9C, 0x40, 0x08, 0xAE});
// The same order with 16-byte addresses, 36 bytes in all: 2001:db8::1 to ::1, port 0x3039 = 12345
// to 22. The whole header is then 16 + 36 = 52 bytes.
const std::string kInet6 =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x30, 0x39, 0, 22});

struct Case {
  std::string name;
  std::string input;     // a whole header, or bytes that cannot begin one
  State state;           // of the whole input
  std::string source;    // kDone: "address port", or "" for none
  std::size_t size = 0;  // kDone: the header's size (the input may hold more)
};

// The empty source and zero size are fillers: the test compares them only for kDone.
Case Bad(std::string name, std::string input) {
  return Case{std::move(name), std::move(input), State::kMalformed, "", 0};
}

class ParseTest : public ::testing::TestWithParam<Case> {};

// Every case also goes in byte by byte: each shorter prefix of a header needs more, by at most
// what is left of it, and a prefix once malformed stays so.
TEST_P(ParseTest, WholeAndByteByByte) {
  const Case& c = GetParam();
  const ProxyParse whole = ParseProxyHeader(AsBytes(c.input));
  ASSERT_EQ(whole.state, c.state);
  if (c.state == State::kDone) {
    EXPECT_EQ(whole.header.size, c.size);
    const std::string got = whole.header.source ? whole.header.source->address().to_string() + " " +
                                                      std::to_string(whole.header.source->port())
                                                : "";
    EXPECT_EQ(got, c.source);
  }
  // Input past a whole header is left out of the cuts, as the header is rightly done there: V1Tcp4
  // stops at 45, before "SSH-2.0-x". Lengths run from 0 to one short of `end`; the whole input was
  // checked above.
  const std::size_t end = c.state == State::kDone ? c.size : c.input.size();
  bool bad = false;
  for (std::size_t k = 0; k < end; ++k) {
    const ProxyParse prefix = ParseProxyHeader(AsBytes(c.input).first(k));
    // Holds for malformed cases too: no cut of a bad input may pass as a whole header.
    ASSERT_NE(prefix.state, State::kDone) << "at " << k;
    // `bad` still tells of the prefix one byte shorter, as it is updated only after this check.
    if (bad) {
      EXPECT_EQ(prefix.state, State::kMalformed) << "at " << k;
    }
    bad = prefix.state == State::kMalformed;
    if (c.state == State::kDone) {
      ASSERT_EQ(prefix.state, State::kNeedMore) << "at " << k;
      // A larger `need` would make a reader that trusts it take bytes of the protocol behind the
      // header.
      EXPECT_LE(prefix.need, c.size - k) << "at " << k;
      // A need of zero would leave such a reader asking for nothing and never getting further.
      EXPECT_GE(prefix.need, 1u);
    }
  }
}

// Several cases sit on either side of a limit. V1UnknownWithFields is exactly 107 bytes and
// V1PastLimit has one more digit, so 108; V2AtLimit is 16 + 12 + 484 = 512 bytes and V2PastLimit
// 513. The lambda at the end names each test after its case, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseTest,
    ::testing::Values(
        Case{"V1Tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\nSSH-2.0-x\r\n", State::kDone,
             "192.0.2.7 56324", 45},
        Case{"V1Tcp6", "PROXY TCP6 2001:db8::7 ::1 0 22\r\n", State::kDone, "2001:db8::7 0", 33},
        Case{"V1Longest",
             "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
             State::kDone, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535", 104},
        Case{"V1Unknown", "PROXY UNKNOWN\r\n", State::kDone, "", 15},
        Case{"V1UnknownWithFields",
             "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
             State::kDone, "", 107},
        Bad("V1PastLimit",
            "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 655350\r\n"),
        Bad("V1NoCrlfIn107", "PROXY UNKNOWN " + std::string(200, 'x')),
        Bad("V1LoneLf", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"),
        Bad("V1LoneCr", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX"),
        Bad("V1FamilyMismatch", "PROXY TCP4 ::1 ::1 1 2\r\n"),
        Bad("V1Tcp6WithV4", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"),
        Bad("V1HeadingZeroPort", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"),
        Bad("V1HeadingZeroAddress", "PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n"),
        Bad("V1PortTooLarge", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"),
        Bad("V1TwoSpaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"),
        Bad("V1FieldMissing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"),
        Bad("V1FieldTooMany", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"),
        Bad("V1Zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"),
        Bad("V1OtherProtocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"),
        Bad("V1UnknownGlued", "PROXY UNKNOWNX\r\n"),
        Bad("V1LowerCase", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"),
        Bad("NoHeaderSsh", "SSH-2.0-OpenSSH_9.2\r\n"),
        Bad("NoHeaderHttp", "GET /api/connection HTTP/1.1\r\n"),
        Case{"V2Tcp4", v2(1, 0x11, kInet) + "SSH-2.0-x", State::kDone, "127.0.0.7 40000", 28},
        Case{"V2Tcp6", v2(1, 0x21, kInet6), State::kDone, "2001:db8::1 12345", 52},
        Case{"V2Tcp4WithTlvs", v2(1, 0x11, kInet + bytes({0x04, 0, 3, 0, 0, 0})), State::kDone,
             "127.0.0.7 40000", 34},
        Case{"V2Local", v2(0, 0x00, ""), State::kDone, "", 16},
        Case{"V2LocalWithAddresses", v2(0, 0x11, kInet), State::kDone, "", 28},
        Case{"V2LocalAnyFamily", v2(0, 0xFF, ""), State::kDone, "", 16},
        Case{"V2Unspec", v2(1, 0x00, "xyz"), State::kDone, "", 19},
        Case{"V2Unix", v2(1, 0x31, std::string(216, '\0')), State::kDone, "", 232},
        Case{"V2InetUnspecTransport", v2(1, 0x10, kInet), State::kDone, "", 28},
        Bad("V2Udp", v2(1, 0x12, kInet)), Bad("V2ShortBlock", v2(1, 0x11, kInet.substr(0, 11))),
        Bad("V2ShortBlock6", v2(1, 0x21, kInet)), Bad("V2BadFamily", v2(1, 0x41, kInet)),
        Bad("V2BadCommand", v2(2, 0x11, kInet)),
        Bad("V2PastLimit", v2(1, 0x11, kInet + std::string(kProxyV2MaxBytes - 28 + 1, '\0'))),
        Case{"V2AtLimit", v2(1, 0x11, kInet + std::string(kProxyV2MaxBytes - 28, '\0')),
             State::kDone, "127.0.0.7 40000", kProxyV2MaxBytes},
        Bad("V2Version1", "\r\n\r\n" + std::string("\0", 1) + "\r\nQUIT\n\x11\x11"),
        Bad("V2BadSignature", "\r\n\r\nX")),
    [](const auto& info) { return info.param.name; });

TEST(ParseProxyHeaderTest, NothingYetNeedsTheShortestHeader) {
  const ProxyParse empty = ParseProxyHeader({});
  EXPECT_EQ(empty.state, State::kNeedMore);
  // 13 characters and the CRLF. Asking for the 16 fixed bytes of version 2 instead would read one
  // byte past this header.
  EXPECT_EQ(empty.need, 15u);  // "PROXY UNKNOWN\r\n"
}

TEST(NetworkTest, ParsesAndContains) {
  struct Row {
    std::string text;
    bool valid;
    std::vector<std::pair<std::string, bool>> contains;
  };
  const std::vector<Row> rows = {
      {"10.0.0.0/8", true, {{"10.255.1.2", true}, {"11.0.0.0", false}, {"::ffff:10.1.1.1", true}}},
      {"127.0.0.1", true, {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}}},
      {"2001:db8::/32", true, {{"2001:db8:ffff::1", true}, {"2001:db9::", false}}},
      {"::ffff:192.0.2.0/120", true, {{"192.0.2.200", true}, {"192.0.3.1", false}}},
      {"0.0.0.0/0", true, {{"203.0.113.9", true}, {"::1", false}}},
      {"10.0.0.1/8", false, {}},  // bits past the prefix
      {"10.0.0.0/33", false, {}},
      {"10.0.0.0/", false, {}},
      {"10.0.0.0/x", false, {}},
      {"10.0.0", false, {}},
      {"fe80::1%eth0", false, {}},
      {"", false, {}},
  };
  for (const auto& row : rows) {
    const auto network = ParseNetwork(row.text);
    // Must stop the test on a mismatch, since the loop below dereferences `network`. Rows that are
    // not valid list no addresses, so they never reach that.
    ASSERT_EQ(network.has_value(), row.valid) << row.text;
    for (const auto& [address, inside] : row.contains) {
      EXPECT_EQ(network->Contains(asio::ip::make_address(address)), inside)
          << row.text << " " << address;
    }
  }
  const auto list = ParseNetworks("127.0.0.1, 10.0.0.0/8,::1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(AnyContains(*list, asio::ip::make_address("::1")));
  EXPECT_FALSE(AnyContains(*list, asio::ip::make_address("192.0.2.1")));
  // One empty item refuses the whole list rather than being skipped.
  EXPECT_FALSE(ParseNetworks("127.0.0.1,,::1"));
}

// The reader takes exactly the header off a real socket, however it arrives, and leaves what
// follows for the next reader; a header that ends the peer's bytes is read without waiting for
// more (a protocol where the server speaks first).
TEST(ReadProxyHeaderTest, TakesExactlyTheHeader) {
  asio::io_context io;
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n";
  struct Row {
    std::string sent;
    std::size_t split;  // sent in two writes, apart at this byte
    std::string expected;
    std::string after;
  };
  // The splits fall at awkward places: 20 ends right after the source address, 1 after a single
  // letter, 14 just before the version 2 length. In the last row 16 is the whole header, so the
  // second write is empty. An expected text ending in ":" stands for the socket's peer, whose port
  // is not known beforehand.
  const std::vector<Row> rows = {
      {v1 + "SSH-2.0-x\r\n", 20, "192.0.2.7:56324", "SSH-2.0-x\r\n"},
      {v1, 1, "192.0.2.7:56324", ""},
      {"PROXY UNKNOWN\r\n", 7, "127.0.0.1:", ""},
      {v2(1, 0x11, kInet) + "GET / HTTP/1.1\r\n", 14, "127.0.0.7:40000", "GET / HTTP/1.1\r\n"},
      {v2(0, 0x00, ""), 16, "127.0.0.1:", ""},
  };
  for (const auto& row : rows) {
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await LoopbackSocketPair();
      co_await asio::async_write(client, asio::buffer(row.sent.data(), row.split), kUseTuple);
      // The second part once the reader has had the first.
      auto writer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(
            client, asio::buffer(row.sent.data() + row.split, row.sent.size() - row.split),
            kUseTuple);
      };
      using namespace asio::experimental::awaitable_operators;
      // `&&` runs both at once and waits for both, so the rest can arrive while the reader is
      // already waiting. The writer returns nothing, which leaves the reader's result as the
      // value.
      const auto source = co_await (ReadProxyHeader(server, std::chrono::seconds(10)) && writer());
      KX_CO_ASSERT(source);
      // The port is left out where the row expects the peer, so that only its address is compared.
      const std::string text = source->address().to_string() + ":" +
                               (row.expected.ends_with(":") ? "" : std::to_string(source->port()));
      EXPECT_EQ(text, row.expected);
      // Sized to what must be left: had the reader left part of the header behind, those bytes
      // would come first and the comparison would fail.
      std::string rest(row.after.size(), '\0');
      if (!rest.empty()) co_await asio::async_read(server, asio::buffer(rest), kUseTuple);
      EXPECT_EQ(rest, row.after);
      // Nothing more is there: the peer's close is the next thing the socket sees.
      client.close();
      char extra = 0;
      auto [ec, n] = co_await server.async_read_some(asio::buffer(&extra, 1), kUseTuple);
      // A byte still unread would be delivered before the end of the stream, with no error. For
      // rows with an empty `after` this is the check that the header was taken completely.
      EXPECT_EQ(ec, asio::error::eof) << row.sent.size();
    }());
  }
}

TEST(ReadProxyHeaderTest, FailsOnMalformedSilenceAndClose) {
  asio::io_context io;
  RunToEnd(io, []() -> asio::awaitable<void> {
    {
      auto [client, server] = co_await LoopbackSocketPair();
      co_await asio::async_write(client, asio::buffer(std::string("SSH-2.0-x\r\n")), kUseTuple);
      EXPECT_FALSE(co_await ReadProxyHeader(server, std::chrono::seconds(10)));
    }
    {
      auto [client, server] = co_await LoopbackSocketPair();
      co_await asio::async_write(client, asio::buffer(std::string("PROXY TCP4 1.2")), kUseTuple);
      // `client` stays open to the end of this block, so the read can end neither by a close nor
      // by more bytes, and the 50 ms limit must end it.
      const auto silent = co_await ReadProxyHeader(server, std::chrono::milliseconds(50));
      // Guards the next line, since error() may be called only on a failed result.
      KX_CO_ASSERT(!silent);
      EXPECT_EQ(silent.error().kind(), ErrorKind::kTimedOut);
    }
    {
      auto [client, server] = co_await LoopbackSocketPair();
      co_await asio::async_write(client, asio::buffer(std::string("PROXY TCP4 1.2")), kUseTuple);
      client.close();
      const auto closed = co_await ReadProxyHeader(server, std::chrono::seconds(10));
      KX_CO_ASSERT(!closed);
      // The same unfinished header, but with a limit of 10 seconds: a kind other than kTimedOut
      // shows that the close itself ended the read, not the clock.
      EXPECT_NE(closed.error().kind(), ErrorKind::kTimedOut);
    }
  }());
}

}  // namespace
}  // namespace kx::service
