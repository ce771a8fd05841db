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
/// The value may be a secret: no copy but the one returned is left behind.
std::optional<std::string> GetEnvironment(std::string_view name);

/// Sets `name` to `value` in this process's environment, replacing any earlier value.
Result<void> SetEnvironment(std::string_view name, std::string_view value);

/// Removes `name` from this process's environment. Removing a variable that is not set succeeds.
Result<void> UnsetEnvironment(std::string_view name);

/// Every variable of this process's environment as a "name=value" entry, in the system's order.
/// The entries may hold a secret: no copy but the ones returned is left behind.
std::vector<std::string> EnvironmentEntries();

/// As UnsetEnvironment, for a variable that holds a secret: first overwrites the value's bytes
/// where they lie (with "*"), then removes the variable. Removing alone only edits the list of
/// entries: on Linux the initial environment block, which /proc/PID/environ shows to the
/// process's owner for as long as it runs, would keep the value; on Windows the C runtime would
/// free its copies of the entry without clearing them.
Result<void> ScrubEnvironment(std::string_view name);

/// Remembers main's argument vector, whose characters ScrubCommandLine overwrites. Call once,
/// first thing in main (wmain on Windows).
#ifdef _WIN32
void RememberCommandLine(int argc, wchar_t** argv);
#else
void RememberCommandLine(int argc, char** argv);
#endif

/// Overwrites (with "*") every occurrence of `secret` in this process's command line: the
/// argument vector on POSIX (/proc/PID/cmdline, readable by every user); on Windows the
/// command-line buffers that GetCommandLineW and GetCommandLineA return (the process's own,
/// which other processes read) and the C runtime's wide argument vector that wmain received.
/// Call it once the secret has been copied out of the arguments. Does nothing for an empty
/// secret.
void ScrubCommandLine(std::string_view secret);

}  // namespace kx::platform
