/*
 * Exercises the codes file and the host key file through real files. Code lines are parsed and
 * formatted back, whole files are read, and NewCode appends entries that ReadCodes must then
 * return in the order they were made. The host key is created, loaded again and compared in its
 * SSH wire form. Tests that need a file make their own temporary directory, so they share no state
 * and can run in any order.
 */
#include "service/codes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "crypto/ed25519.h"
#include "service/host_key.h"
#include "ssh/host_key.h"
#include "tests/support/kxd.h"
#include "tunnel/code.h"

namespace kx::service {
namespace {

using kx::testing::TempDir;

const std::string kHashA(64, 'a');

TEST(CodesTest, ParsesLinesStrictly) {
  struct Case {
    std::string line;
    bool ok;
    Protocol protocol = Protocol::kTcp;
    std::uint16_t port = 0;
    bool paused = false;
    std::string name = {};
  };
  // Rows cover both ends of the port range (1 and 65535 pass, 0 and 65536 fail), a hash one digit
  // short, and a name outside its place between port and state. Upper-case hex is accepted in the
  // hash, while the protocol word must be lower case.
  const Case cases[] = {
      {kHashA + " http 80 name=my-app1 active", true, Protocol::kHttp, 80, false, "my-app1"},
      {kHashA + " http 80\tname=a paused", true, Protocol::kHttp, 80, true, "a"},
      {kHashA + " http 80 name= active", false},
      {kHashA + " http 80 name=My active", false},
      {kHashA + " http 80 name=-a active", false},
      {kHashA + " http 80 my-app active", false},
      {kHashA + " http 80 active name=a", false},
      {kHashA + " tcp 40000 active", true, Protocol::kTcp, 40000, false},
      {kHashA + " udp 1 paused", true, Protocol::kUdp, 1, true},
      {kHashA + "\thttp\t65535\tactive", true, Protocol::kHttp, 65535, false},
      {std::string(64, 'A') + " tcp 2 active", true, Protocol::kTcp, 2, false},
      {kHashA + " tcp 0 active", false},
      {kHashA + " tcp 65536 active", false},
      {kHashA + " tcp 80x active", false},
      {kHashA + " TCP 80 active", false},
      {kHashA + " ssh 80 active", false},
      {kHashA + " tcp 80 stopped", false},
      {kHashA + " tcp 80", false},
      {kHashA + " tcp 80 active extra", false},
      {std::string(63, 'a') + " tcp 80 active", false},
      {std::string(63, 'a') + "g tcp 80 active", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = ParseCodeLine(c.line);
    // An ASSERT, because the checks below dereference entry, which is empty when parsing fails.
    ASSERT_EQ(entry.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(entry->protocol, c.protocol);
    EXPECT_EQ(entry->port, c.port);
    EXPECT_EQ(entry->paused, c.paused);
    EXPECT_EQ(entry->name, c.name);
    // A formatted line reads back as the same entry.
    EXPECT_EQ(ParseCodeLine(FormatCodeLine(*entry)), entry);
  }
}

TEST(CodesTest, ReadSkipsCommentsAndRefusesMalformedLines) {
  TempDir dir;
  const std::string path = dir.File("codes");
  EXPECT_EQ(ReadCodes(path).value().size(), 0u) << "a missing file holds no codes";
  {
    // The inner scope closes the stream, which flushes the lines to the file before ReadCodes
    // opens it.
    std::ofstream out(path);
    out << "# comment\n\n"
        << kHashA << " tcp 4000 active\r\n   \n"
        << std::string(64, 'b') << " udp 4001 paused\n";
  }
  // Two of the five lines are codes. The first ends in CRLF, so the carriage return must not
  // become part of its state word.
  auto codes = ReadCodes(path);
  ASSERT_TRUE(codes) << codes.error().message();
  ASSERT_EQ(codes->size(), 2u);
  EXPECT_EQ((*codes)[0].port, 4000);
  EXPECT_TRUE((*codes)[1].paused);
  {
    std::ofstream out(path, std::ios::app);
    out << "garbage\n";
  }
  auto broken = ReadCodes(path);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("line 6"), std::string::npos);
}

TEST(CodesTest, FindCodeMatchesWholeHashOnly) {
  std::vector<CodeEntry> entries(3);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry i gets a hash whose bytes all equal i, and port 1000 + i, so the port returned tells
    // which entry matched.
    entries[i].hash.fill(static_cast<std::uint8_t>(i));
    entries[i].port = static_cast<std::uint16_t>(1000 + i);
  }
  auto near = entries[1].hash;
  // Flipping the low bit of the last byte gives 31 bytes of 1 and then a 0, so a comparison that
  // stopped one byte early would match entry 1.
  near[31] ^= 1;
  EXPECT_EQ(FindCode(entries, entries[1].hash)->port, 1001);
  EXPECT_EQ(FindCode(entries, entries[2].hash)->port, 1002);
  EXPECT_FALSE(FindCode(entries, near));
  EXPECT_FALSE(FindCode(entries, ByteView(entries[1].hash).first(31)));
}

TEST(CodesTest, NewCodeStoresOnlyTheHashWithADistinctFreePort) {
  TempDir dir;
  const std::string path = dir.File("codes");
  const Protocol protocols[] = {Protocol::kTcp, Protocol::kUdp, Protocol::kHttp};
  std::vector<std::string> codes;
  for (Protocol protocol : protocols) {
    auto code = NewCode(path, protocol);
    ASSERT_TRUE(code) << code.error().message();
    codes.push_back(*code);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::ifstream in(path);
  std::stringstream text;
  // The raw text is kept beside the parsed entries, so the searches below cover the whole file and
  // not just the fields that ReadCodes returns.
  text << in.rdbuf();
  auto entries = ReadCodes(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto hash = tunnel::CodeHash(codes[i]);
    ASSERT_TRUE(hash) << "a new code is a valid code";
    // Comparing by index relies on NewCode appending: entry i belongs to the i-th code made.
    EXPECT_EQ((*entries)[i].hash, *hash);
    EXPECT_EQ((*entries)[i].protocol, protocols[i]);
    EXPECT_FALSE((*entries)[i].paused);
    ports.insert((*entries)[i].port);
    EXPECT_EQ(text.str().find(codes[i]), std::string::npos) << "the code itself is never stored";
    // Searching again without the first four characters catches a code stored with its beginning
    // cut off.
    EXPECT_EQ(text.str().find(codes[i].substr(4)), std::string::npos);
  }
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_NE(codes[0], codes[1]);
}

TEST(CodesTest, NewCodeKeepsItsNameUniqueAndWellFormed) {
  TempDir dir;
  const std::string path = dir.File("codes");
  auto code = NewCode(path, Protocol::kHttp, kDefaultCodePorts, "myapp");
  ASSERT_TRUE(code) << code.error().message();
  struct Case {
    Protocol protocol;
    std::string name;
    std::string_view error;
  };
  // Each row gives a fragment of the message expected, so a refusal for some other reason fails
  // the test. The name in the tcp row is well formed and free; only its protocol is at fault.
  const Case refused[] = {
      {Protocol::kHttp, "myapp", "taken"},           {Protocol::kTcp, "other", "only an http code"},
      {Protocol::kHttp, "Other", "lower-case"},      {Protocol::kHttp, "other-", "hyphen"},
      {Protocol::kHttp, std::string(64, 'a'), "63"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto again = NewCode(path, c.protocol, kDefaultCodePorts, c.name);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find(c.error), std::string::npos) << again.error().message();
  }
  // The tcp attempt with this same name was refused above, so success here shows that a refusal
  // does not reserve the name.
  auto other = NewCode(path, Protocol::kHttp, kDefaultCodePorts, "other");
  ASSERT_TRUE(other) << other.error().message();
  auto entries = ReadCodes(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u) << "a refused code adds no line";
  EXPECT_EQ((*entries)[0].name, "myapp");
  EXPECT_EQ((*entries)[0].hash, tunnel::CodeHash(*code).value());
  EXPECT_EQ((*entries)[1].name, "other");
}

TEST(CodesTest, NewCodeTakesAFreePortOfItsRangeThatNoCodeHolds) {
  TempDir dir;
  const std::string path = dir.File("codes");
  // Four ports: the acceptor takes one and the three codes take the rest, which leaves nothing for
  // the last NewCode.
  const PortRange range = kx::testing::FreePortRange(4);
  ASSERT_NE(range.first, 0);
  // Another program holds the range's first port.
  asio::io_context io;
  // The constructor opens, binds and listens, and the acceptor lives to the end of the test, so
  // the port stays in use during the NewCode calls below.
  asio::ip::tcp::acceptor busy(io, {asio::ip::address_v4::any(), range.first});
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto code = NewCode(path, Protocol::kTcp, range);
    ASSERT_TRUE(code) << code.error().message();
    ports.insert(ReadCodes(path)->back().port);
  }
  // Comparing sets proves the three ports distinct and exactly first + 1 to first + 3, without
  // depending on the order in which they were picked.
  EXPECT_EQ(ports, (std::set<std::uint16_t>{static_cast<std::uint16_t>(range.first + 1),
                                            static_cast<std::uint16_t>(range.first + 2),
                                            static_cast<std::uint16_t>(range.first + 3)}));
  // Every port of the range is held by a code or in use: no code, and nothing appended.
  auto none = NewCode(path, Protocol::kTcp, range);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free port for a new code in " + FormatPortRange(range));
  EXPECT_EQ(ReadCodes(path)->size(), 3u);
}

TEST(HostKeyTest, CreatedOnceWithMode0600AndReloaded) {
  TempDir dir;
  const std::string path = dir.File("host_key");
  auto created = LoadOrCreateHostKey(path);
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto loaded = LoadOrCreateHostKey(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A key generated anew by the second call would have a different public half.
  EXPECT_EQ(loaded->PublicKey(), created->PublicKey());

  const Bytes wire = HostKeyWireForm(*loaded);
  auto parsed = ssh::ParsePublicKey(wire);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->type, ssh::KeyType::kEd25519);
  const auto public_key = created->PublicKey();
  EXPECT_EQ(parsed->key, Bytes(public_key.begin(), public_key.end()));

  // A damaged file is refused, not replaced.
  {
    // Truncating leaves a line with the right prefix but a seed of 4 hex digits, which is 2 bytes
    // in place of 32.
    std::ofstream out(path, std::ios::trunc);
    out << "kxd-ed25519-seed 1234\n";
  }
  EXPECT_FALSE(LoadOrCreateHostKey(path));
}

}  // namespace
}  // namespace kx::service
