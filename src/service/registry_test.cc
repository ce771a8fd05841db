/*
 * Exercises the registry against real codes files in temporary directories: sign-in decisions, the
 * rule of one tunnel per code, and what happens when the file changes, vanishes, cannot be read or
 * descriptors run out. The helpers entry() and writeCodes() build the file, and writeCodes()
 * returns the code texts because the entries carry only their hashes. Several tests take a grant
 * first, alter the file and then ask the same Registry again, so an answer kept from an earlier
 * read would show.
 */
#include "service/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "service/session.h"

#include "tests/support/kxd.h"
#include "tunnel/code.h"

namespace kx::service {
namespace {

using kx::testing::TempDir;

// Leaves the hash to be filled in later, by writeCodes() or by the test itself, before the entry
// is appended.
CodeEntry entry(Protocol protocol, std::uint16_t port, bool paused = false) {
  CodeEntry e;
  e.protocol = protocol;
  e.port = port;
  e.paused = paused;
  return e;
}

// Writes a codes file with one code per (protocol, port, paused) and returns the codes.
std::vector<std::string> writeCodes(const std::string& path,
                                    std::initializer_list<CodeEntry> entries) {
  // Filled in the order of the entries, so codes[i] is the password for the i-th line.
  std::vector<std::string> codes;
  // Copied by value: the elements of an initializer_list are const, and the hash has to be set.
  for (CodeEntry e : entries) {
    std::string code = GenerateCode();
    e.hash = tunnel::CodeHash(code).value();
    EXPECT_TRUE(AppendCode(path, e));
    codes.push_back(std::move(code));
  }
  return codes;
}

TEST(RegistryTest, SignInRules) {
  TempDir dir;
  const std::string path = dir.File("codes");
  const auto codes = writeCodes(path, {entry(Protocol::kTcp, 41001), entry(Protocol::kUdp, 41002),
                                       entry(Protocol::kHttp, 41003, true)});
  // Well formed but never written to the file, so its refusal comes from the lookup and not from
  // the hashing.
  const std::string unknown = GenerateCode();
  // One letter of the first code changed (to another letter whatever it was).
  std::string changed = codes[0];
  changed[10] = changed[10] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string user;
    std::string password;
    bool anonymous;
    bool granted;
    std::uint16_t port = 0;
  };
  // The refused rows allow anonymous tunnels, save the one that tests that switch. This shows that
  // a password that fails is not turned into an anonymous grant.
  const Case cases[] = {
      {"known code, its protocol", "tcp", codes[0], false, true, 41001},
      {"known udp code", "udp", codes[1], false, true, 41002},
      {"known code, other protocol", "http", codes[0], true, false},
      {"known code, udp user", "udp", codes[0], true, false},
      {"paused code", "http", codes[2], true, false},
      {"unknown valid code", "tcp", unknown, true, false},
      {"not a code", "tcp", "kxc_short", true, false},
      {"code with a changed letter", "tcp", changed, true, false},
      {"anonymous allowed", "http", "", true, true, 0},
      {"anonymous refused", "tcp", "", false, false},
      {"unknown protocol", "ssh", "", true, false},
      {"protocol in capitals", "TCP", codes[0], true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry(path, c.anonymous);
    const auto decided = registry.Authenticate(c.user, c.password);
    // A refusal also passes here, since it is a decided result with an empty grant; only an error
    // stops the case.
    ASSERT_TRUE(decided) << decided.error().message();
    const auto& grant = *decided;
    ASSERT_EQ(grant.has_value(), c.granted);
    if (!grant) continue;
    EXPECT_EQ(grant->port, c.port);
    // A grant by code carries the hash, and an anonymous one, asked for with an empty password,
    // carries none.
    EXPECT_EQ(grant->code_hash.has_value(), !c.password.empty());
    EXPECT_EQ(ProtocolName(grant->protocol), c.user);
  }
}

// A session as the registry sees it: only who holds a code's tunnel.
std::shared_ptr<Session> holderOn(asio::io_context& io) {
  // The core pointer is empty because the session is never run here; the registry just stores the
  // pointer and hands it back.
  return std::make_shared<Session>(std::weak_ptr<ServiceCore>(), io.get_executor(),
                                   asio::ip::tcp::endpoint(), ConnectionGate::Ticket(),
                                   ConnectionGate::Ticket());
}

TEST(RegistryTest, OneCodeHoldsOneTunnel) {
  TempDir dir;
  const std::string path = dir.File("codes");
  const auto codes = writeCodes(path, {entry(Protocol::kTcp, 41010), entry(Protocol::kTcp, 41011)});
  Registry registry(path, true);
  const auto first = registry.Authenticate("tcp", codes[0]).value().value();
  const auto other = registry.Authenticate("tcp", codes[1]).value().value();
  const auto anonymous = registry.Authenticate("tcp", "").value().value();
  // Declared before the sessions, so it is destroyed after them and their executor stays valid for
  // as long as they live.
  asio::io_context io;
  const auto holder = holderOn(io);
  const auto newcomer = holderOn(io);

  auto claim = registry.Attach(first, holder);
  ASSERT_TRUE(claim);
  EXPECT_EQ(registry.Holder(*first.code_hash), holder);
  EXPECT_FALSE(registry.Attach(first, newcomer)) << "second attach of the same code";
  EXPECT_EQ(registry.Holder(*first.code_hash), holder)
      << "a refused attach took the holder's place";
  // The claim returned here is a temporary, so this slot is free again at the end of the
  // statement.
  EXPECT_TRUE(registry.Attach(other, newcomer)) << "another code is independent";
  auto anon1 = registry.Attach(anonymous, {});
  auto anon2 = registry.Attach(anonymous, {});
  EXPECT_TRUE(anon1 && anon2) << "anonymous tunnels share no slot";

  // Moving the claim keeps the slot; releasing it frees the code and forgets its holder.
  Registry::Claim moved = std::move(*claim);
  // The optional `claim` is still engaged, but the Claim inside it is empty; the slot now depends
  // on `moved` alone.
  EXPECT_FALSE(registry.Attach(first, newcomer));
  EXPECT_EQ(registry.Holder(*first.code_hash), holder);
  moved.Release();
  EXPECT_EQ(registry.Holder(*first.code_hash), nullptr);
  auto again = registry.Attach(first, newcomer);
  EXPECT_TRUE(again);
  EXPECT_EQ(registry.Holder(*first.code_hash), newcomer);
  // Destroys the Claim inside the optional, so this time the slot is freed by the destructor and
  // not by a call to Release().
  again.reset();
  EXPECT_EQ(registry.Holder(*first.code_hash), nullptr);
  EXPECT_TRUE(registry.Attach(first, {})) << "a destroyed claim frees the slot";
}

TEST(RegistryTest, CodesFileIsReadAtEverySignIn) {
  TempDir dir;
  const std::string path = dir.File("codes");
  Registry registry(path, false);
  const std::string code = GenerateCode();
  const auto before = registry.Authenticate("udp", code);
  // The outer test rules out an error and the inner one a grant: a file that does not exist yet
  // reads as one without codes.
  EXPECT_TRUE(before && !*before) << "no file: refused";
  CodeEntry udp = entry(Protocol::kUdp, 41020);
  udp.hash = tunnel::CodeHash(code).value();
  ASSERT_TRUE(AppendCode(path, udp));
  // value_or makes an error look like a refusal, so the expectation fails on either.
  EXPECT_TRUE(registry.Authenticate("udp", code).value_or(std::nullopt))
      << "a code added while running counts";
}

// Where a grant stands after the file changed under it: what the probe of an attached tunnel
// decides by.
TEST(RegistryTest, CheckTellsHowAGrantStandsNow) {
  using Standing = Registry::Standing;
  struct Case {
    const char* what;
    std::function<void(std::string_view text, const std::string& path)> change;
    Standing standing;
  };
  const auto write = [](const std::string& path, const std::string& text) {
    // The temporary stream is closed, and so flushed, at the end of this statement, before Check()
    // reads the file.
    std::ofstream(path, std::ios::trunc) << text;
  };
  // Replaces the first match only. The text `from` must occur: otherwise find() gives npos and
  // replace() throws std::out_of_range.
  const auto replaced = [](std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // The edits of a single field leave the code's hash in place, so Check() finds the line and
  // compares it. The revoked row drops the line but leaves a readable file, which is a decision
  // and not an error.
  const Case cases[] = {
      {"unchanged", [](std::string_view, const std::string&) {}, Standing::kHolds},
      {"paused",
       [&](std::string_view text, const std::string& path) {
         write(path, replaced(text, "active", "paused"));
       },
       Standing::kPaused},
      {"revoked", [&](std::string_view, const std::string& path) { write(path, "# none\n"); },
       Standing::kRevoked},
      {"another port",
       [&](std::string_view text, const std::string& path) {
         // The spaces make the match a whole field, so the same digits inside another field are
         // not hit.
         write(path, replaced(text, " 41040 ", " 41041 "));
       },
       Standing::kChanged},
      {"another protocol",
       [&](std::string_view text, const std::string& path) {
         write(path, replaced(text, "tcp", "udp"));
       },
       Standing::kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("codes");
    const auto codes = writeCodes(path, {entry(Protocol::kTcp, 41040)});
    Registry registry(path, true);
    // Granted before the change, like the grant of a tunnel attached earlier.
    const Grant grant = registry.Authenticate("tcp", codes[0]).value().value();
    c.change(ReadCodesText(path).value(), path);
    // A Result equals a plain value only when it holds one, so an undecided Check() fails this
    // line too.
    EXPECT_EQ(registry.Check(grant), c.standing);
    EXPECT_EQ(registry.StillValid(grant), c.standing == Standing::kHolds);
    // An anonymous grant holds whatever the file says.
    EXPECT_EQ(registry.Check(Grant{Protocol::kTcp, std::nullopt, 0}), Standing::kHolds);
  }
}

// A codes file that is there but cannot be read leaves a sign-in, and the checks at attach,
// undecided: never refused, never granted. A missing one (also behind a path through a regular
// file) holds no codes, and refuses.
TEST(RegistryTest, ACodesFileThatCannotBeReadDecidesNothing) {
  // A refusal is a Result that holds an empty grant; undecided is a Result that holds an error.
  enum class Outcome { kGranted, kRefused, kUndecided };
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> spoil;
    Outcome outcome;
  };
  const Case cases[] = {
      {"readable", [](const std::string&) {}, Outcome::kGranted},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); },
       Outcome::kRefused},
      {"a directory in its place",
       [](const std::string& path) {
         // The file has to go first, since create_directory does not replace a regular file.
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       Outcome::kUndecided},
      {"a malformed line",
       [](const std::string& path) {
         // Appended after the good line, so the code itself is still there: one malformed line
         // leaves the whole file undecided.
         std::ofstream(path, std::ios::app) << "not a line of codes\n";
       },
       Outcome::kUndecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("codes");
    const auto codes = writeCodes(path, {entry(Protocol::kTcp, 41030)});
    Registry registry(path, false);
    // Taken while the file is still readable, so that StillValid() has a real grant to judge after
    // the spoiling.
    const Grant grant = registry.Authenticate("tcp", codes[0]).value().value();
    c.spoil(path);
    const auto decided = registry.Authenticate("tcp", codes[0]);
    const auto valid = registry.StillValid(grant);
    const auto ports = registry.CodePorts();
    switch (c.outcome) {
      case Outcome::kGranted:
        EXPECT_TRUE(decided && *decided);
        EXPECT_EQ(valid, true);
        EXPECT_TRUE(ports && ports->contains(41030));
        break;
      case Outcome::kRefused:
        EXPECT_TRUE(decided && !*decided);
        // The Result must hold false; an error would not compare equal, which keeps this outcome
        // apart from the undecided one.
        EXPECT_EQ(valid, false);
        EXPECT_TRUE(ports && ports->empty());
        break;
      case Outcome::kUndecided:
        EXPECT_FALSE(decided);
        EXPECT_FALSE(valid);
        // An empty set here would pass for a file without codes, and its ports would look free to
        // anonymous tunnels.
        EXPECT_FALSE(ports);
        break;
    }
  }
  // A path through a regular file names no file: no codes, a refusal.
  TempDir dir;
  const std::string file = dir.File("plain");
  std::ofstream(file) << "";
  // Opening a path below a regular file fails with ENOTDIR, not ENOENT, and both have to count as
  // a missing file.
  const auto through = Registry(file + "/codes", false).Authenticate("tcp", GenerateCode());
  EXPECT_TRUE(through && !*through);
}

// Out of descriptors, the registry closes its reserve to read the codes file, and takes it
// again after: every sign-in is still decided, and what the read freed is not left for others.
TEST(RegistryTest, OutOfDescriptorsTheCodesFileIsStillRead) {
#if defined(__SANITIZE_ADDRESS__)
  // As in KxdProgramTest.OutOfDescriptorsWaitsInsteadOfSpinningAndRecovers.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempDir dir;
  const std::string path = dir.File("codes");
  const auto codes = writeCodes(path, {entry(Protocol::kTcp, 41040)});
  const std::string unknown = GenerateCode();
  // Built before the descriptors run out, because its constructor opens the reserve that the later
  // reads depend on.
  Registry registry(path, false);
  kx::testing::NoFreeDescriptors none;
  // The second round shows that the reserve, once given up and taken back, can be given up again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto granted = registry.Authenticate("tcp", codes[0]);
    EXPECT_TRUE(granted && *granted);
    const auto refused = registry.Authenticate("tcp", unknown);
    EXPECT_TRUE(refused && !*refused);
    // This open has to fail: if it succeeds, it got the descriptor that the read freed and the
    // registry did not take back.
    const int left = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(left, 0) << "the reserve was not taken again";
    // Given back, so that a failed check in one round does not alter the conditions of the next.
    if (left >= 0) ::close(left);
  }
}

}  // namespace
}  // namespace kx::service
