#pragma once

#include <string_view>

namespace kx::platform {

/// The two standard streams that carry the program's own texts.
enum class StandardStream { kOutput, kError };

/// Writes `text` (UTF-8) to `stream` at once, unbuffered, so that a reader on a pipe sees each
/// line when it is written and nothing waits in a buffer at exit. Redirected to a file or a pipe
/// the bytes go out unchanged (a line feed stays one byte on every platform); a Windows console
/// receives the text as UTF-16, so every character shows whatever the console's code page. A
/// failed write is ignored: there is nowhere left to report it.
void WriteStandard(StandardStream stream, std::string_view text);

}  // namespace kx::platform
