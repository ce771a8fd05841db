#include "service/codes_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "base/encoding.h"

namespace kx::service {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The line with `word` in place of its last field (the state of a code's line).
std::string withState(std::string_view line, std::string_view word) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  std::size_t last = end;
  while (last > 0 && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
  std::size_t first = last;
  while (first > 0 && line[first - 1] != ' ' && line[first - 1] != '\t') --first;
  std::string out(line.substr(0, first));
  out += word;
  out += line.substr(last);
  return out;
}

// A descriptor closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The lock of the codes file at `path`: an exclusive flock on `path`.lock, held until the
// descriptor closes. A lock file this call makes gets the codes file's owner (`owner`), so
// that root changing kxd's codes leaves nothing that kxd's own user cannot lock next time.
Result<int> lockCodes(const std::string& path, const std::optional<struct stat>& owner) {
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // flock needs no write access: a lock file of another user's that we may read will do.
  if (fd < 0 && errno == EACCES) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return Fail("cannot open the lock file " + lock_path +
                ": run as the owner of the codes file or as root");
  struct stat st {};
  if (owner && ::fstat(fd, &st) == 0 &&
      (st.st_uid != owner->st_uid || st.st_gid != owner->st_gid)) {
    // Only root may give a file away; for anyone else the lock file stays as it is.
    [[maybe_unused]] const int ignored = ::fchown(fd, owner->st_uid, owner->st_gid);
  }
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd);
    return Fail("cannot lock " + lock_path);
  }
  return fd;
}

// Puts `text` in the place of the codes file at `path` (whose stat is `old`, when there is
// one): a new file beside it, flushed, renamed over it, and the directory flushed.
Result<void> replaceCodes(const std::string& path, std::string_view text,
                          const std::optional<struct stat>& old) {
  std::string temporary = path + ".XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail("cannot write a new codes file beside " + path);
  const auto failed = [&](std::string message) -> Result<void> {
    ::unlink(temporary.c_str());
    return Fail(std::move(message));
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed("cannot set the mode of " + temporary);
  if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
      ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
    // A file of another owner would lock out the user kxd runs as (mode 0600).
    return failed("cannot give the new codes file the owner of " + path +
                  ": run as that user or as root");
  }
  if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    return failed("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return failed("cannot put the new codes file in place of " + path);
  }
  // The rename itself reaches the disk with the directory.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  Descriptor dir(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return Fail("cannot flush the directory of " + path);
  }
  return {};
}

}  // namespace

std::string_view CodeChangeName(CodeChange change) {
  switch (change) {
    case CodeChange::kPause:
      return "pause";
    case CodeChange::kResume:
      return "resume";
    case CodeChange::kRevoke:
      return "revoke";
  }
  return "";
}

bool IsHashPrefix(std::string_view text) {
  return text.size() >= kMinHashPrefix && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), isHexDigit);
}

std::size_t HashPrefixLength(std::span<const CodeEntry> entries) {
  std::vector<std::string> hashes;
  for (const CodeEntry& entry : entries) hashes.push_back(Hex(entry.hash));
  std::sort(hashes.begin(), hashes.end());
  std::size_t length = kListedHashPrefix;
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    const auto [a, b] = std::mismatch(hashes[i - 1].begin(), hashes[i - 1].end(), hashes[i].begin(),
                                      hashes[i].end());
    const auto common = static_cast<std::size_t>(a - hashes[i - 1].begin());
    // The same hash twice stays the same code at any length.
    if (common < hashes[i].size()) length = std::max(length, common + 1);
  }
  return length;
}

std::string HashPrefix(const CodeEntry& entry, std::size_t length) {
  return Hex(entry.hash).substr(0, length);
}

std::string WithCodeLine(std::string_view text, std::string_view line) {
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += line;
  out += '\n';
  return out;
}

Result<std::string> EditCodesText(std::string_view text, std::string_view prefix, CodeChange change,
                                  CodeEntry& changed) {
  const std::string wanted = lowered(prefix);
  const auto lines = SplitCodesText(text);
  std::set<std::array<std::uint8_t, 32>> matches;
  for (const CodesLine& line : lines) {
    if (!line.entry || !Hex(line.entry->hash).starts_with(wanted)) continue;
    if (matches.empty()) changed = *line.entry;
    matches.insert(line.entry->hash);
  }
  if (matches.empty()) return Fail("no code's hash begins with " + wanted);
  if (matches.size() > 1) {
    return Fail("the hashes of " + std::to_string(matches.size()) + " codes begin with " + wanted +
                ": give more digits");
  }
  std::string out;
  out.reserve(text.size());
  for (const CodesLine& line : lines) {
    // Every line of the code changes alike: one left behind would count in its place.
    if (!line.entry || line.entry->hash != changed.hash) {
      out += line.text;
    } else if (change != CodeChange::kRevoke) {
      out += withState(line.text, change == CodeChange::kPause ? "paused" : "active");
    }
  }
  return out;
}

Result<void> RewriteCodes(const std::string& path,
                          const std::function<Result<std::string>(std::string_view)>& edit) {
  // A codes file that is a symbolic link is changed where it points, and stays a link.
  std::string target = path;
  if (struct stat link{}; ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = std::filesystem::canonical(path, ec).string();
    if (ec) return Fail("cannot follow the codes file " + path);
  }
  std::optional<struct stat> old;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail("the codes file " + path + " is not a regular file");
    old = st;
  } else if (errno != ENOENT) {
    return Fail("cannot read the codes file " + path);
  }
  auto lock = lockCodes(target, old);
  if (!lock) return std::unexpected(lock.error());
  const Descriptor held(*lock);
  // Read under the lock: a change that finished while this one waited counts.
  const auto text = ReadCodesText(target);
  if (!text) return std::unexpected(text.error());
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) old = st;
  auto changed = edit(*text);
  if (!changed) return std::unexpected(changed.error());
  if (old && *changed == *text) return {};
  return replaceCodes(target, *changed, old);
}

Result<CodeEntry> ChangeCode(const std::string& path, std::string_view prefix, CodeChange change) {
  CodeEntry changed;
  auto rewritten = RewriteCodes(
      path, [&](std::string_view text) { return EditCodesText(text, prefix, change, changed); });
  if (!rewritten) return std::unexpected(rewritten.error());
  return changed;
}

Result<CodesListing> ListCodes(const std::string& path) {
  const auto text = ReadCodesText(path);
  if (!text) return std::unexpected(text.error());
  CodesListing listing;
  int number = 0;
  for (const CodesLine& line : SplitCodesText(*text)) {
    ++number;
    if (line.entry) listing.entries.push_back(*line.entry);
    if (line.malformed) listing.malformed_lines.push_back(number);
  }
  return listing;
}

std::vector<std::string> FormatListing(std::span<const CodeEntry> entries) {
  const std::size_t length = HashPrefixLength(entries);
  std::vector<std::string> lines;
  for (const CodeEntry& entry : entries) {
    std::string line = HashPrefix(entry, length);
    line += "  ";
    const std::string_view protocol = ProtocolName(entry.protocol);
    line += protocol;
    line.append(protocol.size() < 4 ? 4 - protocol.size() : 0, ' ');
    const std::string port = std::to_string(entry.port);
    line.append(2 + 5 - port.size(), ' ');
    line += port;
    line += entry.paused ? "  paused" : "  active";
    if (!entry.name.empty()) line += "  " + entry.name;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kx::service
