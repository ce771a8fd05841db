// kxd's codes file. One line: whatever the line, parsing ends, and an entry it gives is written
// back as a line that parses to the same entry. A whole file: its lines put together are the
// text again, and a change by hash prefix (the first two bytes choose the change and a prefix
// of one of the file's codes) touches only the lines of the one code it names, keeps every
// other line byte for byte, and gives the same text when made again.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "service/codes.h"
#include "service/codes_edit.h"

namespace {

using kx::service::CodeChange;
using kx::service::CodeEntry;
using kx::service::CodesLine;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void lineRoundTrip(std::string_view text) {
  const auto entry = kx::service::ParseCodeLine(text);
  if (!entry) return;
  const auto again = kx::service::ParseCodeLine(kx::service::FormatCodeLine(*entry));
  check(again && *again == *entry);
}

void edit(std::string_view text, CodeChange change, std::string_view prefix) {
  const auto lines = kx::service::SplitCodesText(text);
  CodeEntry changed;
  const auto edited = kx::service::EditCodesText(text, prefix, change, changed);
  std::set<std::string> matching;
  for (const CodesLine& line : lines) {
    if (line.entry && kx::Hex(line.entry->hash).starts_with(prefix)) {
      matching.insert(kx::Hex(line.entry->hash));
    }
  }
  check(edited.has_value() == (matching.size() == 1));
  if (!edited) return;

  // Every line that is not the code's stays as it was, in order; the code's lines go (revoke)
  // or are the same entries with the new state.
  const auto after = kx::service::SplitCodesText(*edited);
  std::size_t next = 0;
  for (const CodesLine& line : lines) {
    const bool named = line.entry && line.entry->hash == changed.hash;
    if (named && change == CodeChange::kRevoke) continue;
    check(next < after.size());
    const CodesLine& now = after[next++];
    if (!named) {
      check(now.text == line.text);
      continue;
    }
    CodeEntry want = *line.entry;
    want.paused = change == CodeChange::kPause;
    check(now.entry && *now.entry == want);
  }
  check(next == after.size());

  CodeEntry twice;
  const auto again = kx::service::EditCodesText(*edited, prefix, change, twice);
  if (change == CodeChange::kRevoke) {
    check(!again);
  } else {
    check(again && *again == *edited);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  lineRoundTrip(whole);
  if (size < 2) return 0;
  const std::string_view text = whole.substr(2);
  const auto lines = kx::service::SplitCodesText(text);
  std::string joined;
  std::vector<std::string> hashes;
  for (const CodesLine& line : lines) {
    joined += line.text;
    check(!(line.entry && line.malformed));
    lineRoundTrip(line.text);
    if (line.entry) hashes.push_back(kx::Hex(line.entry->hash));
  }
  check(joined == text);
  if (hashes.empty()) return 0;
  const auto change = static_cast<CodeChange>(data[0] % 3);
  const std::size_t length =
      kx::service::kMinHashPrefix + data[1] % (65 - kx::service::kMinHashPrefix);
  const std::string& hash = hashes[(data[0] / 3) % hashes.size()];
  edit(text, change, std::string_view(hash).substr(0, length));
  return 0;
}
