// `kxd code pause|resume|revoke` against a service whose tunnel is attached: the program
// changes the codes file, and the service, in process with its probe every 50 ms, closes the
// tunnel of a code that no longer holds, and keeps it while the file cannot be read.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fstream>

#include "base/encoding.h"
#include "crypto/util.h"
#include "net/event.h"
#include "service/codes_edit.h"
#include "ssh/connection.h"
#include "ssh/socket_link.h"
#include "tests/support/async.h"
#include "tests/support/kxd.h"
#include "tests/support/programs.h"
#include "tunnel/code.h"
#include "tunnel/names.h"

namespace kx::service {
namespace {

using namespace kx::testing;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A relay between a client and the service that counts what the service sends: with no
// visitor, each of the service's keep-alive probes is one read.
class CountingPath {
 public:
  CountingPath(asio::io_context& io, std::uint16_t service_port)
      : acceptor_(io, {kLoopback, 0}), near_(io), far_(io), sent_(io.get_executor()) {
    asio::co_spawn(io, run(service_port), asio::detached);
  }
  ~CountingPath() { Close(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int reads() const { return reads_; }
  // Waits until the service has sent `count` reads' worth in all, or the path has closed.
  asio::awaitable<void> UntilReads(int count) {
    while (reads_ < count && !closed_) co_await sent_.Wait();
  }
  void Close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    near_.close(ignored);
    far_.close(ignored);
    closed_ = true;
    sent_.Notify();
  }

 private:
  asio::awaitable<void> run(std::uint16_t service_port) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    near_ = std::move(socket);
    auto [connect_ec] = co_await far_.async_connect({kLoopback, service_port}, kTuple);
    if (connect_ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), copy(near_, far_, false), asio::detached);
    co_await copy(far_, near_, true);
  }
  asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to, bool counted) {
    std::array<char, 65536> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
      if (write_ec) break;
      if (counted) {
        ++reads_;
        sent_.Notify();
      }
    }
    Close();
  }

  tcp::acceptor acceptor_;
  tcp::socket near_, far_;
  net::Event sent_;
  int reads_ = 0;
  bool closed_ = false;
};

// Signs in at 127.0.0.1:`port` as "tcp" with `code`, pinning `service`'s host key.
asio::awaitable<Result<std::shared_ptr<ssh::Connection>>> signIn(std::uint16_t port,
                                                                 Service& service,
                                                                 std::string_view code) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect({kLoopback, port}, kTuple);
  if (ec) co_return Fail("connect");
  ssh::ClientConfig config;
  config.user = "tcp";
  config.password = crypto::SecretBytes(AsBytes(code));
  config.host_key = service.host_key();
  auto link = co_await ssh::ClientHandshake(std::move(socket), std::move(config));
  if (!link) co_return std::unexpected(link.error());
  co_return std::make_shared<ssh::Connection>(executor, std::move(*link));
}

// Runs `kxd code <change> <prefix> --codes <path>`; what it printed, or its complaint.
std::string kxdCode(const std::string& change, const std::string& prefix, const std::string& path) {
  Program program({KXD_BINARY, "code", change, prefix, "--codes", path});
  const auto finished = program.Finish();
  if (finished.status != 0)
    return "status " + std::to_string(finished.status) + ": " + finished.err;
  return finished.out;
}

class KxdCodesTest : public ::testing::Test {
 protected:
  // The service's config: its probe every 50 ms, its log in `log`.
  static ServiceConfig config(const TempDir& dir, LogWatch& log) {
    auto config = TestConfig(dir);
    config.log = log.Sink();
    config.timing.probe_interval = std::chrono::milliseconds(50);
    return config;
  }
  // The first 12 hex digits of the hash of `code`, as `kxd code list` shows them.
  static std::string prefixOf(const TestCode& code) {
    return Hex(tunnel::CodeHash(code.code).value()).substr(0, kListedHashPrefix);
  }
  // No line of `log` holds the code or its whole hash.
  static void expectNoSecret(const LogWatch& log, const TestCode& code) {
    const std::string hash = Hex(tunnel::CodeHash(code.code).value());
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(code.code.substr(4)), std::string::npos) << "the code in the log";
      EXPECT_EQ(line.find(hash), std::string::npos) << line;
    }
  }

  TempDir dir_;
};

// The program's answers: the listing holds hashes' starts, never a code; a prefix that names
// no code, or several, fails with status 1 and says so; a malformed line is reported.
TEST_F(KxdCodesTest, ListAndRefusalsAsThePeopleWhoRunItSeeThem) {
  const std::string codes = dir_.File("codes");
  const auto tcp = AddCode(codes, Protocol::kTcp);
  const auto udp = AddCode(codes, Protocol::kUdp, true);
  Program list({KXD_BINARY, "code", "list", "--codes", codes});
  const auto listed = list.Finish();
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, prefixOf(tcp) + "  tcp   " + std::to_string(tcp.port) + "  active\n" +
                            prefixOf(udp) + "  udp   " + std::to_string(udp.port) + "  paused\n");
  for (const TestCode* code : {&tcp, &udp}) {
    EXPECT_EQ(listed.out.find(code->code.substr(4)), std::string::npos) << "a code is listed";
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::string unknown = "0000";
  for (char digit = '1'; prefixOf(tcp).starts_with(unknown) || prefixOf(udp).starts_with(unknown);
       ++digit) {
    unknown = std::string(4, digit);
  }
  const Case cases[] = {
      {{"pause", unknown}, 1, "kxd: no code's hash begins with " + unknown + "\n"},
      {{"revoke", "kxc_pasted-by-mistake"},
       2,
       "kxd: a hash prefix is 4 to 64 hex digits of a code's hash (see kxd code list)\n"
       "Run \"kxd --help\" for usage.\n"},
      {{"resume"},
       2,
       "kxd: usage: kxd code resume <hash prefix> [--codes PATH]\n"
       "Run \"kxd --help\" for usage.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KXD_BINARY, "code"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--codes", codes});
    Program program(argv);
    const auto finished = program.Finish();
    EXPECT_EQ(finished.status, c.status) << c.args[0];
    EXPECT_EQ(finished.err, c.err);
    EXPECT_EQ(finished.out, "");
  }

  {
    std::ofstream out(codes, std::ios::app);
    out << "half a line\n";
  }
  Program broken({KXD_BINARY, "code", "list", "--codes", codes});
  const auto warned = broken.Finish();
  EXPECT_EQ(warned.status, 1);
  EXPECT_EQ(warned.out, listed.out) << "every code is still listed";
  EXPECT_EQ(warned.err, "kxd: codes file " + codes +
                            " line 3 is malformed: sign-ins with a code are undecided until it "
                            "is mended\n");
}

TEST_F(KxdCodesTest, APausedOrRevokedCodeLosesItsAttachedTunnel) {
  for (const std::string change : {"pause", "revoke"}) {
    SCOPED_TRACE(change);
    TempDir dir;
    const std::string codes = dir.File("codes");
    const auto code = AddCode(codes, Protocol::kTcp);
    const auto other = AddCode(codes, Protocol::kTcp);
    const std::string prefix = prefixOf(code);
    const std::string state = change == "pause" ? "paused" : "revoked";
    asio::io_context io;
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      LogWatch log(io);
      auto service = Service::Start(io.get_executor(), config(dir, log));
      KX_CO_ASSERT(service);
      auto holder = co_await signIn((*service)->ssh_port(), **service, code.code);
      KX_CO_ASSERT(holder);
      auto listener = co_await (*holder)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(listener);
      EXPECT_EQ(listener->port(), code.port);
      auto bystander = co_await signIn((*service)->ssh_port(), **service, other.code);
      KX_CO_ASSERT(bystander);
      auto kept = co_await (*bystander)->ListenRemote("0.0.0.0", 0);
      KX_CO_ASSERT(kept);

      EXPECT_EQ(kxdCode(change, prefix, codes),
                prefix + " tcp " + std::to_string(code.port) + " " + state + "\n");
      // The service ends the connection at its next probe, saying why in one line.
      co_await (*holder)->Wait();
      // g++ 12: see "Coroutine pitfalls of g++ 12" in docs/HACKING.md (a named value).
      const std::string closed = "code " + prefix + " " + state +
                                 ": tunnel 127.0.0.1:" + std::to_string(code.port) + " closed";
      co_await log.WaitFor(closed);
      const std::string detached = "tunnel detached: tcp 127.0.0.1:" + std::to_string(code.port);
      co_await log.WaitFor(detached);
      auto again = co_await signIn((*service)->ssh_port(), **service, code.code);
      EXPECT_FALSE(again) << "a sign-in with the code is refused";
      // The other code's tunnel is still there.
      auto reply = co_await (*bystander)->GlobalRequest(tunnel::kTunnelInfoRequest, true);
      EXPECT_TRUE(reply && reply->accepted);

      if (change == "pause") {
        EXPECT_EQ(kxdCode("resume", prefix, codes),
                  prefix + " tcp " + std::to_string(code.port) + " active\n");
        auto back = co_await signIn((*service)->ssh_port(), **service, code.code);
        KX_CO_ASSERT(back);
        auto attached = co_await (*back)->ListenRemote("0.0.0.0", 0);
        EXPECT_TRUE(attached) << "a resumed code attaches again";
        (*back)->Close();
      }
      (*bystander)->Close();
      expectNoSecret(log, code);
    }());
  }
}

TEST_F(KxdCodesTest, ACodesFileThatCannotBeReadClosesNoTunnel) {
  const std::string codes = dir_.File("codes");
  const auto code = AddCode(codes, Protocol::kTcp);
  const std::string prefix = prefixOf(code);
  asio::io_context io;
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    LogWatch log(io);
    auto service = Service::Start(io.get_executor(), config(dir_, log));
    KX_CO_ASSERT(service);
    CountingPath path(io, (*service)->ssh_port());
    auto holder = co_await signIn(path.port(), **service, code.code);
    KX_CO_ASSERT(holder);
    auto listener = co_await (*holder)->ListenRemote("0.0.0.0", 0);
    KX_CO_ASSERT(listener);

    // A hand edit breaks the file, and the code is paused in the broken file: whether the
    // code still holds cannot be read, so the tunnel stays through several probes.
    {
      std::ofstream out(codes, std::ios::app);
      out << "half a line\n";
    }
    EXPECT_EQ(kxdCode("pause", prefix, codes),
              prefix + " tcp " + std::to_string(code.port) + " paused\n");
    const std::string undecided =
        "code check undecided, tunnel kept: codes file " + codes + " line 2 is malformed";
    co_await log.WaitFor(undecided);
    const int three_more_probes = path.reads() + 3;
    co_await path.UntilReads(three_more_probes);
    auto reply = co_await (*holder)->GlobalRequest(tunnel::kTunnelInfoRequest, true);
    EXPECT_TRUE(reply && reply->accepted) << "the tunnel is still there";
    EXPECT_FALSE((*holder)->ended());
    EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                            [](const std::string& line) {
                              return line.find("undecided") != std::string::npos;
                            }),
              1)
        << "one line for the whole spell";

    // Mended, the file tells: the code is paused, and its tunnel goes at the next probe.
    {
      const auto listing = ListCodes(codes).value();
      std::ofstream out(codes, std::ios::trunc);
      out << FormatCodeLine(listing.entries.at(0)) << "\n";
    }
    co_await (*holder)->Wait();
    const std::string closed =
        "code " + prefix + " paused: tunnel 127.0.0.1:" + std::to_string(code.port) + " closed";
    co_await log.WaitFor(closed);
    expectNoSecret(log, code);
  }());
}

}  // namespace
}  // namespace kx::service
