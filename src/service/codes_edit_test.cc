#include "service/codes_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "tests/support/kxd.h"

namespace kx::service {
namespace {

using kx::testing::TempDir;

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A hash of 64 hex digits: `start`, then `fill` to the end.
std::string hashText(const std::string& start, char fill = '0') {
  return start + std::string(64 - start.size(), fill);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The names in `dir`, sorted.
std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

const std::string kA = hashText("aaaa1111");
const std::string kB = hashText("aaaa2222");
const std::string kC = hashText("cccc");
// Port 0: a line kxd cannot read, though it begins like a code's.
const std::string kBad = hashText("dddd") + " tcp 0 active";
// A file as people keep it: a comment, aligned columns, a CRLF line, a blank line, a line kxd
// cannot read, a last line without its line feed.
const std::string kText = "# hash protocol port state\n" + kA + "  tcp   41000  active  \n" + kB +
                          "\tudp\t41001\tpaused\r\n\n" + kBad + "\n" + kC + " http 41002 active";

TEST(CodesEditTest, ChangesOnlyTheNamedCodesLine) {
  struct Case {
    std::string prefix;
    CodeChange change;
    std::string want;  // the new text, or the error message
    bool ok = true;
  };
  const Case cases[] = {
      {"aaaa1", CodeChange::kPause,
       "# hash protocol port state\n" + kA + "  tcp   41000  paused  \n" + kB +
           "\tudp\t41001\tpaused\r\n\n" + kBad + "\n" + kC + " http 41002 active"},
      {"AAAA2222", CodeChange::kResume,
       "# hash protocol port state\n" + kA + "  tcp   41000  active  \n" + kB +
           "\tudp\t41001\tactive\r\n\n" + kBad + "\n" + kC + " http 41002 active"},
      {"cccc", CodeChange::kRevoke,
       "# hash protocol port state\n" + kA + "  tcp   41000  active  \n" + kB +
           "\tudp\t41001\tpaused\r\n\n" + kBad + "\n"},
      {kB, CodeChange::kRevoke,
       "# hash protocol port state\n" + kA + "  tcp   41000  active  \n\n" + kBad + "\n" + kC +
           " http 41002 active"},
      // Pausing a paused code, or resuming an active one, changes nothing.
      {"aaaa2", CodeChange::kPause, kText},
      {"cccc", CodeChange::kResume, kText},
      {"aaaa", CodeChange::kPause, "the hashes of 2 codes begin with aaaa: give more digits",
       false},
      {"bbbb", CodeChange::kRevoke, "no code's hash begins with bbbb", false},
      // A comment or a malformed line is never a code, whatever it holds.
      {"dddd", CodeChange::kRevoke, "no code's hash begins with dddd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + std::string(CodeChangeName(c.change)));
    CodeEntry changed;
    auto edited = EditCodesText(kText, c.prefix, c.change, changed);
    ASSERT_EQ(edited.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(edited.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(*edited, c.want);
    EXPECT_TRUE(Hex(changed.hash).starts_with(lowered(c.prefix)));
  }
}

TEST(CodesEditTest, EveryLineOfTheSameCodeChanges) {
  const std::string text =
      kA + " tcp 41000 active\n" + kC + " tcp 41002 active\n" + kA + " tcp 41000 active\n";
  CodeEntry changed;
  // Two lines of one hash are one code, not an ambiguity; a line left active would count.
  EXPECT_EQ(EditCodesText(text, "aaaa", CodeChange::kPause, changed).value(),
            kA + " tcp 41000 paused\n" + kC + " tcp 41002 active\n" + kA + " tcp 41000 paused\n");
  EXPECT_EQ(EditCodesText(text, "aaaa", CodeChange::kRevoke, changed).value(),
            kC + " tcp 41002 active\n");
}

TEST(CodesEditTest, SplitKeepsEveryByte) {
  std::string joined;
  int entries = 0, malformed = 0;
  for (const CodesLine& line : SplitCodesText(kText)) {
    joined += line.text;
    entries += line.entry.has_value();
    malformed += line.malformed;
  }
  EXPECT_EQ(joined, kText);
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(malformed, 1);
}

TEST(CodesEditTest, ListingShowsPrefixesThatTellCodesApart) {
  std::vector<CodeEntry> entries(3);
  const std::string hashes[] = {hashText("0123456789abcd"), hashText("0123456789abce"),
                                hashText("ff")};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto bytes = ParseHex(hashes[i]).value();
    std::copy(bytes.begin(), bytes.end(), entries[i].hash.begin());
  }
  entries[0] = {entries[0].hash, Protocol::kTcp, 41000, false, ""};
  entries[1] = {entries[1].hash, Protocol::kHttp, 80, true, "my-app"};
  entries[2] = {entries[2].hash, Protocol::kUdp, 65535, false, ""};
  // 13 digits in common: 14 tell them apart, for every line alike.
  EXPECT_EQ(FormatListing(entries), (std::vector<std::string>{
                                        "0123456789abcd  tcp   41000  active",
                                        "0123456789abce  http     80  paused  my-app",
                                        "ff000000000000  udp   65535  active",
                                    }));
  // Twelve digits at least; the same hash twice needs no more.
  entries[1].hash = entries[0].hash;
  EXPECT_EQ(HashPrefixLength(std::span(entries).first(1)), kListedHashPrefix);
  EXPECT_EQ(HashPrefixLength(std::span(entries).first(2)), kListedHashPrefix);
}

TEST(CodesEditTest, ChangeRewritesTheFileWithMode0600AndItsOwner) {
  TempDir dir;
  const std::string path = dir.File("codes");
  writeFile(path, kText);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Root may give the file to another user, as the codes of a service's own user are.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto changed = ChangeCode(path, "cccc", CodeChange::kPause);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(Hex(changed->hash), kC);
  EXPECT_FALSE(changed->paused) << "the code as it was";
  EXPECT_EQ(readFile(path), kText.substr(0, kText.size() - 6) + "paused");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file, renamed over the old";
  EXPECT_EQ(after.st_mode & 07777, 0600);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Beside it, only the lock file, of the same owner.
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"codes", "codes.lock"}));
  struct stat lock {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, before.st_uid);

  // A failed change leaves the file as it was, and no new file behind.
  const std::string kept = readFile(path);
  EXPECT_FALSE(ChangeCode(path, "aaaa", CodeChange::kRevoke));
  EXPECT_FALSE(ChangeCode(path, "dddd", CodeChange::kRevoke));
  EXPECT_EQ(readFile(path), kept);
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"codes", "codes.lock"}));

  // A codes file that is a link is changed where it points and stays a link.
  const std::string link = dir.File("link");
  std::filesystem::create_symlink(path, link);
  ASSERT_TRUE(ChangeCode(link, "cccc", CodeChange::kRevoke));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ListCodes(path).value().entries.size(), 2u);
}

TEST(CodesEditTest, ListCodesNamesMalformedLines) {
  TempDir dir;
  const std::string path = dir.File("codes");
  auto none = ListCodes(path);
  ASSERT_TRUE(none) << "a missing file holds no codes";
  EXPECT_TRUE(none->entries.empty());
  writeFile(path, kText);
  auto listing = ListCodes(path);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(Hex(listing->entries[1].hash), kB);
  EXPECT_EQ(listing->malformed_lines, std::vector<int>{5});
}

// Changes from several threads at once, each with a lock of its own (flock locks belong to
// an open file, so threads contend as processes do), while a reader reads the file as kxd
// does: every change counts, and every read sees a whole file.
TEST(CodesEditTest, ChangesAtOnceAllCountAndReadersSeeWholeFiles) {
  TempDir dir;
  const std::string path = dir.File("codes");
  constexpr int kTogglers = 4;
  constexpr int kToggles = 21;  // odd: each toggler's code ends paused
  constexpr int kMakers = 2;
  constexpr int kMade = 5;
  std::vector<std::string> own(kTogglers);
  {
    std::string text = "# codes\n";
    for (int i = 0; i < kTogglers; ++i) {
      own[i] = hashText(std::string(1, static_cast<char>('a' + i)) + "123");
      text += own[i] + " tcp " + std::to_string(41000 + i) + " active\n";
    }
    writeFile(path, text);
  }
  const PortRange ports = kx::testing::FreePortRange(kMakers * kMade);
  ASSERT_NE(ports.first, 0);

  std::atomic<bool> writing = true;
  std::atomic<int> failures = 0;
  std::atomic<int> torn_reads = 0;
  std::thread reader([&] {
    std::size_t seen = kTogglers;
    while (writing) {
      auto codes = ReadCodes(path);
      // Codes are only added: fewer than seen before is a lost change or a torn file.
      if (!codes || codes->size() < seen) ++torn_reads;
      if (codes) seen = std::max(seen, codes->size());
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kTogglers; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kToggles; ++n) {
        const auto change = n % 2 == 0 ? CodeChange::kPause : CodeChange::kResume;
        if (!ChangeCode(path, own[i], change)) ++failures;
      }
    });
  }
  for (int i = 0; i < kMakers; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < kMade; ++n) {
        auto code = NewCode(path, Protocol::kTcp, ports);
        if (!code) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);

  auto codes = ReadCodes(path);
  ASSERT_TRUE(codes) << codes.error().message();
  ASSERT_EQ(codes->size(), static_cast<std::size_t>(kTogglers + kMakers * kMade));
  std::set<std::uint16_t> made_ports;
  for (const CodeEntry& entry : *codes) {
    const bool toggled = entry.port >= 41000 && entry.port < 41000 + kTogglers;
    EXPECT_EQ(entry.paused, toggled) << entry.port;
    if (!toggled) made_ports.insert(entry.port);
  }
  EXPECT_EQ(made_ports.size(), static_cast<std::size_t>(kMakers * kMade))
      << "two codes made at once never share a port";
  EXPECT_TRUE(readFile(path).starts_with("# codes\n"));
}

}  // namespace
}  // namespace kx::service
