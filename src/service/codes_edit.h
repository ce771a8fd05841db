#pragma once

// Changes to kxd's codes file, as `kxd code` makes them: each one a whole new file put in the
// old one's place, under a lock that one change holds at a time. kxd itself only reads the
// file: a reader gets the old text or the new, never a mix.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/codes.h"

namespace kx::service {

/// What `kxd code pause|resume|revoke` does to a code.
enum class CodeChange { kPause, kResume, kRevoke };

/// "pause", "resume" or "revoke".
std::string_view CodeChangeName(CodeChange change);

/// The digits a hash prefix may have: fewer would name a code by accident.
inline constexpr std::size_t kMinHashPrefix = 4;
/// The digits `kxd code list` shows of each hash, at least.
inline constexpr std::size_t kListedHashPrefix = 12;

/// True when `text` is 4 to 64 hexadecimal digits, of either case.
bool IsHashPrefix(std::string_view text);

/// The shortest length, at least kListedHashPrefix, at which the hex hashes of `entries` have
/// no prefix in common unless they are the same hash.
std::size_t HashPrefixLength(std::span<const CodeEntry> entries);

/// The first `length` hex digits of the entry's hash.
std::string HashPrefix(const CodeEntry& entry, std::size_t length = kListedHashPrefix);

/// `text` with `line` added as its last line (after a line feed when its last line had none).
std::string WithCodeLine(std::string_view text, std::string_view line);

/// The text of a codes file after `change` to the code whose hash begins with `prefix`
/// (IsHashPrefix; either case): pausing or resuming rewrites the state word of its line in
/// place, revoking drops the line; every other line stays as it was, byte for byte, comments,
/// blank and malformed lines included. The code as it was before is put in `changed`. Fails,
/// saying so, when no code's hash begins with `prefix` or when the hashes of several do.
Result<std::string> EditCodesText(std::string_view text, std::string_view prefix, CodeChange change,
                                  CodeEntry& changed);

/// Changes the codes file at `path`: `edit` gets its text (empty when there is no file) and
/// returns the new one, which is written to a new file in the same directory (mode 0600, the
/// old file's owner), flushed to disk and renamed over the old file. The whole
/// read-modify-write holds an exclusive lock (flock) on `path` + ".lock", which every change
/// takes, so that two changes at once both count. A failure of `edit` is returned and leaves
/// the file as it was.
Result<void> RewriteCodes(const std::string& path,
                          const std::function<Result<std::string>(std::string_view)>& edit);

/// Makes `change` to the code whose hash begins with `prefix` in the file at `path`
/// (EditCodesText, RewriteCodes). Returns the code as it was before.
Result<CodeEntry> ChangeCode(const std::string& path, std::string_view prefix, CodeChange change);

/// What `kxd code list` shows: the file's codes in its order, and the numbers of its malformed
/// lines (which leave every sign-in with a code undecided until mended).
struct CodesListing {
  std::vector<CodeEntry> entries;
  std::vector<int> malformed_lines;
};
Result<CodesListing> ListCodes(const std::string& path);

/// One line per code: its hash prefix (HashPrefixLength of them all), protocol, port, state,
/// and its name when it has one.
std::vector<std::string> FormatListing(std::span<const CodeEntry> entries);

}  // namespace kx::service
