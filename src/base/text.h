#pragma once

#include <string>
#include <string_view>

namespace kx {

/// `text` made safe for a console or a log line: every C0 control (U+0000 to U+001F, line feed
/// and tab included), DEL and every byte that is not part of well-formed UTF-8 (RFC 3629: no
/// overlong forms, no surrogates, nothing above U+10FFFF) becomes "\xNN" (lower-case hex), and
/// every C1 control (U+0080 to U+009F) and bidirectional embedding, override or isolate (U+202A
/// to U+202E, U+2066 to U+2069) becomes "\uNNNN". Everything else, backslashes included, is kept
/// byte for byte, so printable text reads exactly as it came.
///
/// Text that a peer chose (a service's address, its disconnect words) passes through this before
/// it is written anywhere a terminal may show it: raw, it could retitle or clear the terminal,
/// move the cursor, forge lines of our own, or show its characters in another order than they
/// have (a right-to-left override makes "moc.evil" read "live.com"). kx escapes where it writes:
/// the "Connected:" lines (client::Run, the background launcher), the launcher's failure line
/// and the final error line (cli::FinalErrorLine); callbacks and the background child's
/// startup report carry the text as it came. The escaping is idempotent (its output has nothing
/// left to escape), so text escaped twice on its way reads the same.
std::string EscapeControls(std::string_view text);

}  // namespace kx
