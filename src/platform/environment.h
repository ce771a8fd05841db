#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::platform {

/// The value of the environment variable `name` of this process, or nullopt when it is unset.
std::optional<std::string> GetEnvironment(std::string_view name);

/// Removes `name` from this process's environment. Removing a variable that is not set succeeds.
/// Not safe while another thread reads or changes the environment.
Result<void> UnsetEnvironment(std::string_view name);

/// Every variable of this process's environment as a "name=value" entry, in the system's order.
std::vector<std::string> EnvironmentEntries();

}  // namespace kx::platform
