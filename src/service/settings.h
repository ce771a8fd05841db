#pragma once

// kxd's settings: every limit, time and share of the service, and the endpoints and files it
// serves with, each a key of a TOML settings file (`--config PATH`) whose command-line flag,
// where it has one, wins over the file. One table (kSettingKeys in settings.cc) holds every
// key: its name, where it goes, its unit, its range, its help; the default is the value that
// ServiceConfig and its parts start with.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/service.h"

namespace kx::service {

/// What kxd runs with: the endpoints as written (host:port) and the service's configuration.
struct Settings {
  std::string http = "127.0.0.1:8080";  ///< metadata endpoint (port 0: any free)
  std::string ssh = "127.0.0.1:2222";   ///< SSH endpoint (port 0: any free)
  ServiceConfig service;                ///< its http/ssh host and port are set from the above
};

/// How a key's value is written and checked.
enum class SettingUnit {
  kText,      ///< a string
  kEndpoint,  ///< "HOST:PORT", port 0..65535
  kBool,      ///< true or false
  kCount,     ///< an integer
  kPercent,   ///< an integer 0..100
  kDuration,  ///< a string: an integer and ms, s, min or h ("10s")
  kBytes,     ///< an integer (bytes) or a string with B, KiB, MiB or GiB ("128KiB")
  kPorts,     ///< "FIRST-LAST"
  kNetworks,  ///< "CIDR,CIDR..." (ParseNetworks), or "" for none
};

/// A value of a key, as its unit holds it: text, a truth, or a number (durations in
/// milliseconds, sizes in bytes).
struct SettingValue {
  std::string text;
  bool truth = false;
  std::uint64_t number = 0;
  PortRange ports;
};

/// One key of the settings.
struct SettingKey {
  std::string_view name;  ///< in the file; its flag, if any, is "--" and the name with '-'
  SettingUnit unit;
  /// kCount, kDuration (ms), kBytes: the range, inclusive; kText, kEndpoint: a min of 1 when
  /// the value must not be empty.
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::string_view help;  ///< one line: what it bounds
  bool flag = false;      ///< also a command-line flag
  bool restart = false;   ///< changes only with a restart (SIGHUP keeps the running value)
  std::function<SettingValue(const Settings&)> get;
  std::function<void(Settings&, const SettingValue&)> set;
};

/// Every key, in the order of the example file and of `--check-config`.
std::span<const SettingKey> SettingKeys();

/// Whether `text` is a valid value of `key` as a flag gives it; the error says why.
Result<void> CheckSettingText(const SettingKey& key, std::string_view text);

/// Where an effective value came from.
enum class SettingOrigin { kDefault, kFile, kFlag };

/// The effective settings and where each key's value came from.
struct ResolvedSettings {
  Settings settings;
  std::map<std::string, SettingOrigin, std::less<>> origins;  ///< every key
};

/// A value given by a command-line flag: the key's name and the flag's text.
using SettingFlag = std::pair<std::string, std::string>;

/// The defaults, then the settings file's text (named `path` in errors; none when
/// nullopt), then `flags` in order. An error names the file, the line and the key (or the flag)
/// and is meant for the user.
Result<ResolvedSettings> ResolveSettings(std::string_view path,
                                         std::optional<std::string_view> text,
                                         std::span<const SettingFlag> flags);

/// ResolveSettings with the file at `path` read (empty: no file).
Result<ResolvedSettings> LoadSettings(const std::string& path, std::span<const SettingFlag> flags);

/// "HOST:PORT" (an IPv6 HOST in brackets) split into host and port 0..65535; nullopt when it
/// is not one.
std::optional<std::pair<std::string, std::uint16_t>> SplitEndpoint(std::string_view text);

/// The service's configuration: the settings' service with its endpoints split into host and
/// port.
ServiceConfig ToServiceConfig(const Settings& settings);

/// Every effective value, one "key = value  # origin" line each, in TOML (`kxd --check-config`).
std::string FormatEffective(const ResolvedSettings& resolved);

/// The example settings file: every key, commented out at its default, under its help.
std::string ExampleSettingsFile();

/// Sets each restart-only key of `next` back to its value in `running` and returns the names of
/// those that differed.
std::vector<std::string_view> KeepRestartOnly(const Settings& running, Settings& next);

}  // namespace kx::service
