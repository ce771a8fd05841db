#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "service/ports.h"
#include "tunnel/protocol.h"

namespace kx::service {

using tunnel::ParseProtocol;
using tunnel::Protocol;
using tunnel::ProtocolName;

/// One line of the codes file. The code itself is never stored: only its hash (SHA-256 of the
/// whole code text), so a stolen codes file does not let anyone attach.
struct CodeEntry {
  std::array<std::uint8_t, 32> hash{};
  Protocol protocol = Protocol::kTcp;
  std::uint16_t port = 0;  ///< the code's permanent public port
  bool paused = false;
  /// An http code's permanent name (CheckName), served as https://NAME.DOMAIN when kxd has a
  /// domain; empty: none.
  std::string name;

  friend bool operator==(const CodeEntry&, const CodeEntry&) = default;
};

/// The text of one codes-file line, without the line feed:
/// "<64 hex digits> <protocol> <port> [name=NAME] <active|paused>" (the name only when set;
/// lines without one, as older kxd wrote them, stay valid).
std::string FormatCodeLine(const CodeEntry& entry);

/// Parses one line; nullopt when it is malformed (blank lines and "#" comments are the
/// caller's business).
std::optional<CodeEntry> ParseCodeLine(std::string_view line);

/// One line of a codes file's text, as it stands there.
struct CodesLine {
  std::string_view text;           ///< the line with its line ending ("\n", "\r\n" or none)
  std::optional<CodeEntry> entry;  ///< set on a code's line
  bool malformed = false;          ///< neither a code's line, nor blank, nor a "#" comment
};

/// Splits the text of a codes file into its lines, in order; their texts put together are the
/// whole text again. A line may end with "\r\n"; blank lines and lines whose first character
/// after spaces and tabs is "#" are neither entries nor malformed.
std::vector<CodesLine> SplitCodesText(std::string_view text);

/// The whole text of the codes file at `path`; empty when there is no file. Fails as ReadCodes
/// does; `make_room` as there.
Result<std::string> ReadCodesText(const std::string& path,
                                  const std::function<bool()>& make_room = {});

/// Reads every entry of the codes file at `path`. A missing file holds no codes. Blank lines
/// and lines starting with "#" are skipped; any other malformed line fails the whole read, as
/// does a file that cannot be opened or read (a directory in its place, no permission). When
/// the process is out of descriptors (EMFILE, ENFILE), `make_room` (if given) is called once,
/// and the open is tried again when it returns true (it freed one).
Result<std::vector<CodeEntry>> ReadCodes(const std::string& path,
                                         const std::function<bool()>& make_room = {});

/// The entry whose hash equals `hash`. Every entry is compared in constant time, so the time
/// taken reveals nothing about which hashes are near a match.
std::optional<CodeEntry> FindCode(std::span<const CodeEntry> entries, ByteView hash);

/// Appends the line of `entry` to the codes file, creating it with mode 0600 when missing. The
/// file is rewritten as every change is (codes_edit.h: RewriteCodes).
Result<void> AppendCode(const std::string& path, const CodeEntry& entry);

/// A freshly made tunnel code: "kxc_" and the canonical unpadded URL-safe Base64 of 32 random
/// bytes (RFC 4648 §5). The caller owns the only copy of the credential.
std::string GenerateCode();

/// Makes a code for `protocol`, picks a permanent public port of `ports` that is free now and
/// used by no other entry of the file, and appends the entry, all under the file's lock (see
/// RewriteCodes). Returns the code; it is stored nowhere.
Result<std::string> NewCode(const std::string& path, Protocol protocol,
                            PortRange ports = kDefaultCodePorts);

/// NewCode with a permanent `name` (CheckName) for an http code, refused when another line of
/// the file holds it already; an empty name is none.
Result<std::string> NewCode(const std::string& path, Protocol protocol, PortRange ports,
                            const std::string& name);

}  // namespace kx::service
