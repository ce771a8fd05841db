/*
 * Checks the admission rules without opening a socket: the early-drop arithmetic, the gate's
 * counting per network and overall, the life of its tickets, and the sorting of accept errors and
 * sizing of the descriptor reserve. The random roll is an argument, so each test passes the exact
 * number it needs and the results are repeatable. Gate tests keep tickets in a vector, because a
 * ticket that is dropped gives its place back at once.
 */
#include "service/admission.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kx::service {
namespace {

// One IPv4 and one IPv6 address from the documentation ranges, so they count for two different
// networks.
const auto kA = asio::ip::make_address("192.0.2.1");
const auto kB = asio::ip::make_address("2001:db8::1");

TEST(EarlyDropTest, ChanceRisesFromRateAtBeginToCertainAtFull) {
  const GateLimits limits{.begin = 10, .rate_percent = 30, .full = 20, .per_source = 100};
  struct Case {
    std::size_t held;
    unsigned roll;
    bool dropped;
  };
  // From `begin` up to `full`, each pair brackets the chance: the highest roll still dropped and
  // the lowest let through. At 15 held it is 30 + 70 * 5 / 10 = 65.
  const Case cases[] = {
      {0, 0, false},  {9, 0, false},    // below begin: never
      {10, 29, true}, {10, 30, false},  // at begin: 30 %
      {15, 64, true}, {15, 65, false},  // half way: 65 %
      {19, 92, true}, {19, 93, false},  // 30 + 70 * 9 / 10 = 93 %
      {20, 99, true}, {500, 99, true},  // full and beyond: always
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EarlyDrop(limits, c.held, c.roll), c.dropped) << c.held << " held, roll " << c.roll;
  }
}

TEST(EarlyDropTest, BeginAtFullIsAHardCap) {
  const GateLimits limits{.begin = 3, .rate_percent = 0, .full = 3, .per_source = 100};
  // The lowest roll passes below the cap and the highest is dropped at it, so chance plays no
  // part.
  EXPECT_FALSE(EarlyDrop(limits, 2, 0));
  EXPECT_TRUE(EarlyDrop(limits, 3, 99));
}

TEST(ConnectionGateTest, CapsPerSourceAndOverallAndFreesPlacesOnRelease) {
  ConnectionGate gate({.begin = 3, .rate_percent = 0, .full = 3, .per_source = 2});
  std::vector<ConnectionGate::Ticket> held;
  // A vector that grows moves its tickets, so the counts below also rely on a move keeping exactly
  // one place.
  for (int i = 0; i < 2; ++i) held.push_back(gate.Admit(kA, 0).value());
  EXPECT_FALSE(gate.Admit(kA, 99)) << "third from one source";
  held.push_back(gate.Admit(kB, 99).value());
  EXPECT_EQ(gate.held(), 3u);
  // kB holds one of its two places here, so this refusal can only come from the total of 3.
  EXPECT_FALSE(gate.Admit(kB, 99)) << "overall cap";

  held.front().Release();
  held.front().Release();  // twice is harmless
  EXPECT_EQ(gate.held(), 2u);
  EXPECT_EQ(gate.held_from(kA), 1u);
  auto moved = std::move(held.back());
  // Destroys the moved-from ticket, which must not count kB down.
  held.pop_back();
  EXPECT_EQ(gate.held_from(kB), 1u) << "a moved ticket still holds its place";
  // Assigning an empty ticket releases the place held before.
  moved = ConnectionGate::Ticket();
  EXPECT_EQ(gate.held_from(kB), 0u);
  EXPECT_TRUE(gate.Admit(kA, 99));  // the temporary ticket leaves at once
  EXPECT_EQ(gate.held(), 1u);
}

TEST(SourceNetworkTest, IPv4ByAddressIPv6ByPrefixMappedAsIPv4) {
  struct Case {
    const char* address;
    const char* network;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::", "2001:db8:1:2::"},
      {"::1", "::"},
      {"fe80::1%1", "fe80::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceNetwork(asio::ip::make_address(c.address)), asio::ip::make_address(c.network))
        << c.address;
  }
}

// The addresses of one IPv6 /64 share one source's places, and an IPv4 visitor seen through
// a dual-stack socket shares its IPv4 address's.
TEST(ConnectionGateTest, SourcesAreCountedByNetwork) {
  // The total of 100 is far off, so each refusal below is due to the share of 2.
  ConnectionGate gate(HardCap(100, 2));
  std::vector<ConnectionGate::Ticket> held;
  held.push_back(gate.Admit(asio::ip::make_address("2001:db8::1"), 0).value());
  held.push_back(gate.Admit(asio::ip::make_address("2001:db8::2:3"), 0).value());
  EXPECT_FALSE(gate.Admit(asio::ip::make_address("2001:db8::ffff:1"), 0)) << "same /64";
  EXPECT_TRUE(gate.Admit(asio::ip::make_address("2001:db8:0:1::1"), 0)) << "next /64";
  held.push_back(gate.Admit(kA, 0).value());
  held.push_back(gate.Admit(asio::ip::make_address("::ffff:192.0.2.1"), 0).value());
  EXPECT_FALSE(gate.Admit(kA, 0)) << "the mapped address counted as its IPv4 one";
  EXPECT_EQ(gate.held_from(asio::ip::make_address("2001:db8::9")), 2u);
}

TEST(ConnectionGateTest, TicketsOutliveTheirGate) {
  auto gate = std::make_unique<ConnectionGate>(GateLimits{});
  auto ticket = gate->Admit(kA, 0);
  ASSERT_TRUE(ticket);
  gate.reset();
  // The counts went with the gate, so this must find the weak pointer expired and touch nothing.
  ticket->Release();
}

TEST(AcceptBackoffTest, OnlyResourceShortagesBackOff) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(IsResourceShortage(asio::error_code(e, asio::system_category()))) << e;
  }
  // These concern one connection or one call, so the next accept may follow without a pause.
  for (int e : {ECONNABORTED, EPERM, EINTR}) {
    EXPECT_FALSE(IsResourceShortage(asio::error_code(e, asio::system_category()))) << e;
  }
}

// A quarter of the limit, but never so few that a handful of visitors has none, nor so many that
// a large limit leaves thousands idle.
TEST(DescriptorReserveTest, AQuarterOfTheLimitWithinBounds) {
  // 8 / 4 is raised to 16, more than the limit itself; 64 / 4 meets the lower bound exactly; 2^20
  // / 4 is cut to 4096.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {8, 16}, {40, 16}, {64, 16}, {256, 64}, {1024, 256}, {65536, 4096}, {1u << 20, 4096}};
  for (const auto& [limit, reserve] : cases) EXPECT_EQ(DescriptorReserve(limit), reserve) << limit;
}

}  // namespace
}  // namespace kx::service
