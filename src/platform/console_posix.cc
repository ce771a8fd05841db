/*
 * Writes straight to the descriptor, looping until the text is consumed or fails.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace kx::platform {

void WriteStandard(StandardStream stream, std::string_view text) {
  const int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // If 3 of 10 bytes were taken, the next pass offers 7.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kx::platform
