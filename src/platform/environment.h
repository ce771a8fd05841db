#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::platform {

// Names are compared as the system does: exactly on POSIX, without regard to letter case on
// Windows (there "kx_code" and "KX_CODE" are one variable). Names and values are UTF-8. None of
// these functions is safe while another thread reads or changes the environment.

/// The value of the environment variable `name` of this process, or nullopt when it is unset.
std::optional<std::string> GetEnvironment(std::string_view name);

/// Sets `name` to `value` in this process's environment, replacing any earlier value.
Result<void> SetEnvironment(std::string_view name, std::string_view value);

/// Removes `name` from this process's environment. Removing a variable that is not set succeeds.
Result<void> UnsetEnvironment(std::string_view name);

/// Every variable of this process's environment as a "name=value" entry, in the system's order.
std::vector<std::string> EnvironmentEntries();

}  // namespace kx::platform
