/*
 * Reads, changes and wipes the process's environment through the C library, and wipes secrets from
 * the argument vector. Names and values are copied into std::string first where a C call needs a
 * terminator. Wiping the command line takes two steps that share the remembered vector: until
 * RememberCommandLine has run, ScrubCommandLine finds nothing to overwrite.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"

extern char** environ;  // POSIX: the process's environment, "name=value" entries

namespace kx::platform {
namespace {

// main's argument vector, remembered for ScrubCommandLine.
int remembered_argc = 0;
char** remembered_argv = nullptr;

}  // namespace

std::optional<std::string> GetEnvironment(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> SetEnvironment(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  if (::setenv(key.c_str(), text.c_str(), 1) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<void> UnsetEnvironment(std::string_view name) {
  const std::string key(name);
  if (::unsetenv(key.c_str()) != 0) return Fail(std::strerror(errno));
  return {};
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<void> ScrubEnvironment(std::string_view name) {
  // Every entry of the name, should there be several; each value is overwritten in place, in
  // the initial block or wherever setenv put it.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::size_t length = std::strlen(*entry);
    // The length test comes first, so the index stays inside the entry; the '=' test keeps "KX"
    // from matching "KX_CODE=1".
    if (length > name.size() && (*entry)[name.size()] == '=' &&
        std::string_view(*entry, name.size()) == name) {
      // For "KX=abc" and the name "KX", 6 - 2 - 1 = 3 bytes are overwritten from offset 3, and the
      // terminator stays.
      std::memset(*entry + name.size() + 1, '*', length - name.size() - 1);
    }
  }
  // Removal comes last, since the loop reaches the value only while environ still lists its entry.
  return UnsetEnvironment(name);
}

void RememberCommandLine(int argc, char** argv) {
  remembered_argc = argc;
  remembered_argv = argv;
}

void ScrubCommandLine(std::string_view secret) {
  if (secret.empty()) return;
  for (int i = 0; i < remembered_argc && remembered_argv != nullptr; ++i) {
    char* arg = remembered_argv[i];
    if (arg == nullptr) continue;
    const std::size_t length = std::strlen(arg);
    // Overwriting keeps the length, so offsets stay valid: "ab" in "xabab" is found at 1, then at
    // 3.
    for (std::size_t at = std::string_view(arg, length).find(secret); at != std::string_view::npos;
         at = std::string_view(arg, length).find(secret, at + secret.size())) {
      std::memset(arg + at, '*', secret.size());
    }
  }
}

}  // namespace kx::platform
