#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"

extern char** environ;  // POSIX: the process's environment, "name=value" entries

namespace kx::platform {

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

}  // namespace kx::platform
