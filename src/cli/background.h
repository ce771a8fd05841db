#pragma once

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "cli/options.h"
#include "net/context.h"

namespace kx::cli {

/// The environment variable that marks a background child; its value is "1" in the child.
inline constexpr std::string_view kBackgroundChildVariable = "KX_BACKGROUND_CHILD";
/// The environment variable that names the background child's log file.
inline constexpr std::string_view kBackgroundLogVariable = "KX_BACKGROUND_LOG";

/// The launcher mode (--background): starts a detached copy of the program and returns once it
/// has connected. Not available yet: returns an error without starting anything.
asio::awaitable<Result<void>> Background(net::ContextPtr context, const Options& options);

/// True when this process is a background child: KX_BACKGROUND_CHILD is exactly "1" and
/// KX_BACKGROUND_LOG is not empty.
bool IsBackgroundChild();

}  // namespace kx::cli
