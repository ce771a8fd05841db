/*
 * Reads, searches and extends the codes file, which holds one entry per line. The text is split
 * into lines, and each is parsed into an entry, marked malformed, or left with neither when blank
 * or a comment; ReadCodes turns the whole file down over one malformed line. Changes go through
 * RewriteCodes, whose callback gets the current text and returns the new one. NewCode does all its
 * choosing inside that callback; the file receives only the hash, and the code itself goes back to
 * the caller.
 */
#include "service/codes.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <charconv>
#include <set>

#include "base/encoding.h"
#include "crypto/random.h"
#include "crypto/util.h"
#include "service/codes_edit.h"
#include "service/http_names.h"
#include "tunnel/code.h"

namespace kx::service {
namespace {

// Runs of blanks count as one separator and give no empty fields. The views point into `line`,
// which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whether `port` is free right now for the protocol's public socket on every interface.
bool freeNow(Protocol protocol, std::uint16_t port) {
  asio::io_context io;
  asio::error_code ec;
  if (protocol == Protocol::kUdp) {
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4(), ec);
    // The bind itself is the test; the socket closes on return and gives the port back.
    if (!ec) socket.bind({asio::ip::address_v4::any(), port}, ec);
    return !ec;
  }
  // Never put into listening, so the probe cannot take a client's connection.
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

}  // namespace

// Writes the fields in the order ParseCodeLine expects, without a line ending. The two must change
// together.
std::string FormatCodeLine(const CodeEntry& entry) {
  std::string line = Hex(entry.hash);
  line += ' ';
  line += ProtocolName(entry.protocol);
  line += ' ';
  line += std::to_string(entry.port);
  if (!entry.name.empty()) line += " name=" + entry.name;
  line += entry.paused ? " paused" : " active";
  return line;
}

std::optional<CodeEntry> ParseCodeLine(std::string_view line) {
  const auto parts = fields(line);
  // The length is checked here because the copy into entry.hash below has no bound of its own.
  if ((parts.size() != 4 && parts.size() != 5) || parts[0].size() != 64) return std::nullopt;
  CodeEntry entry;
  const auto hash = ParseHex(parts[0]);
  if (!hash) return std::nullopt;
  std::copy(hash->begin(), hash->end(), entry.hash.begin());
  const auto protocol = ParseProtocol(parts[1]);
  if (!protocol) return std::nullopt;
  entry.protocol = *protocol;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), port);
  // `port` is wider than 16 bits so that 65536 is refused instead of wrapping to 0, and comparing
  // `end` refuses trailing characters, as in "80x".
  if (ec != std::errc() || end != parts[2].data() + parts[2].size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  entry.port = static_cast<std::uint16_t>(port);
  // Five fields mean that the fourth is the name; the state comes last either way.
  if (parts.size() == 5) {
    constexpr std::string_view kName = "name=";
    if (!parts[3].starts_with(kName)) return std::nullopt;
    entry.name = parts[3].substr(kName.size());
    if (!CheckName(entry.name)) return std::nullopt;
  }
  const std::string_view state = parts.back();
  if (state == "paused") {
    entry.paused = true;
  } else if (state != "active") {
    return std::nullopt;
  }
  return entry;
}

std::vector<CodesLine> SplitCodesText(std::string_view text) {
  std::vector<CodesLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The length includes the newline, so the pieces joined together give the input back exactly.
    // A last line without one is taken as it is.
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    CodesLine line;
    line.text = text.substr(0, length);
    text.remove_prefix(length);
    std::string_view content = line.text;
    if (content.ends_with('\n')) content.remove_suffix(1);
    // Stripped after the newline, so CRLF files parse too, while line.text keeps its original
    // ending.
    if (content.ends_with('\r')) content.remove_suffix(1);
    const auto first = content.find_first_not_of(" \t");
    if (first != std::string_view::npos && content[first] != '#') {
      line.entry = ParseCodeLine(content);
      line.malformed = !line.entry;
    }
    lines.push_back(line);
  }
  return lines;
}

Result<std::string> ReadCodesText(const std::string& path, const std::function<bool()>& make_room) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // `make_room` is called at most once, and only when descriptors ran out; true from it earns one
  // more try.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && make_room && make_room()) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    // No file (or a path through something that is no directory): no codes.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return Fail("cannot read the codes file " + path);
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // An interrupted read is repeated; the loop ends with n at 0 at the end of the file, or below 0
  // on a real error.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read that fails part way must not pass for a shorter file, which would silently lose codes.
  if (n < 0) return Fail("cannot read the codes file " + path);
  return text;
}

Result<std::vector<CodeEntry>> ReadCodes(const std::string& path,
                                         const std::function<bool()>& make_room) {
  const auto text = ReadCodesText(path, make_room);
  if (!text) return std::unexpected(text.error());
  std::vector<CodeEntry> entries;
  int number = 0;
  for (const CodesLine& line : SplitCodesText(*text)) {
    // Blank and comment lines count too, so the number in the error matches what an editor shows.
    ++number;
    if (line.malformed) {
      return Fail("codes file " + path + " line " + std::to_string(number) + " is malformed");
    }
    if (line.entry) entries.push_back(*line.entry);
  }
  return entries;
}

std::optional<CodeEntry> FindCode(std::span<const CodeEntry> entries, ByteView hash) {
  std::optional<CodeEntry> found;
  // No early exit: every entry costs the same comparison whether or not one matched.
  for (const CodeEntry& entry : entries) {
    // The comparison stands before !found because && would otherwise skip it after a match. Among
    // duplicates the first entry wins.
    if (crypto::ConstantTimeEqual(entry.hash, hash) && !found) found = entry;
  }
  return found;
}

Result<void> AppendCode(const std::string& path, const CodeEntry& entry) {
  // The new line is added to the text handed in here, not to an earlier read, so entries written
  // in between are kept.
  return RewriteCodes(path, [&entry](std::string_view text) -> Result<std::string> {
    return WithCodeLine(text, FormatCodeLine(entry));
  });
}

std::string GenerateCode() {
  std::array<std::uint8_t, tunnel::kCodeSecretBytes> secret{};
  crypto::Random(secret);
  std::string code = tunnel::CodeFromSecret(secret);
  // The raw bytes are not needed once the code is derived; from here on the returned string is
  // what must stay secret.
  crypto::Wipe(secret);
  return code;
}

Result<std::string> NewCode(const std::string& path, Protocol protocol, PortRange ports) {
  return NewCode(path, protocol, ports, std::string());
}

Result<std::string> NewCode(const std::string& path, Protocol protocol, PortRange ports,
                            const std::string& name) {
  // Checked before RewriteCodes, so a bad name never gets as far as the file.
  if (!name.empty()) {
    if (protocol != Protocol::kHttp) return Fail("only an http code has a name");
    if (auto valid = CheckName(name); !valid) return std::unexpected(valid.error());
  }
  std::string code;
  // The port is picked under the file's lock, so that two codes made at once never share one.
  auto rewritten = RewriteCodes(path, [&](std::string_view text) -> Result<std::string> {
    std::set<std::uint16_t> taken;
    for (const CodesLine& line : SplitCodesText(text)) {
      if (!line.entry) continue;
      // Paused entries and both kinds of transport count, so a UDP and a TCP code never get the
      // same number. The file has to be asked as well as the system: a listed port may be unbound
      // at this moment, and freeNow would call it free.
      taken.insert(line.entry->port);
      if (!name.empty() && line.entry->name == name) {
        return Fail("the name " + name + " is taken by another code");
      }
    }
    CodeEntry entry;
    entry.protocol = protocol;
    entry.name = name;
    const auto port =
        PickPort(ports, taken, [protocol](std::uint16_t p) { return freeNow(protocol, p); });
    if (!port) return Fail("no free port for a new code in " + FormatPortRange(ports));
    entry.port = *port;
    // Handed out through the captured `code`, since the callback's own result is the file's new
    // text.
    code = GenerateCode();
    const auto hash = tunnel::CodeHash(code);
    if (!hash) return Fail("generated code is invalid");
    entry.hash = *hash;
    return WithCodeLine(text, FormatCodeLine(entry));
  });
  if (!rewritten) {
    // The rewrite can fail after the code was generated; a code that was not stored is of no use,
    // so it is wiped. If the failure came earlier, the string is still empty.
    crypto::Wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(code.data()), code.size()));
    return std::unexpected(rewritten.error());
  }
  return code;
}

}  // namespace kx::service
