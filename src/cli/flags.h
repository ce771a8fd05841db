#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::cli {

/// The text of the error that a help request ("-h", "--help", "-help", "--h") returns. It is no
/// user-facing failure: the usage text has been written and the program ends with status 0.
inline constexpr std::string_view kHelpRequest = "flag: help requested";

/// True when `error` is the help request of a FlagSet.
bool IsHelpRequest(const Error& error);

/// `text` as a double-quoted literal: quotes and backslashes get a backslash; control and other
/// non-printable characters are escaped as \a \b \f \n \r \t \v, \xNN (other bytes below 0x20,
/// 0x7f and bytes that are not UTF-8), \uNNNN or \UNNNNNNNN (lower-case hex); every other valid
/// UTF-8 character is kept as it is.
std::string Quote(std::string_view text);

/// The program's command-line flags and their syntax.
///
/// A flag is its name after one or two dashes. A string flag takes the text after "=" or else the
/// whole next argument; a boolean flag is set by its name alone or takes "=" and one of 1 t T TRUE
/// true True / 0 f F FALSE false False, never the next argument. Flags end at the first argument
/// that does not begin with a dash (a lone "-" is such an argument) or at "--", which is dropped.
/// The last value of a flag given twice wins. The undefined names "h" and "help" are a help
/// request. On any failure the set writes its message line to the error writer, calls the usage
/// function, and returns the message as a plain error; on a help request it only calls the usage
/// function and returns kHelpRequest.
class FlagSet {
 public:
  /// Receives whole lines of text, each ended by a line feed.
  using Writer = std::function<void(std::string_view text)>;

  FlagSet(Writer error_output, std::function<void()> usage);

  /// Registers a string flag with its default value; names are registered once each.
  void AddString(std::string name, std::string default_value, std::string description);
  /// Registers a boolean flag with its default value.
  void AddBool(std::string name, bool default_value, std::string description);

  /// Parses `args` (the arguments after the program name) and returns the positional arguments.
  /// Values set before a failure stay set.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  /// The current value of a registered string flag; `name` must be registered as a string.
  const std::string& String(std::string_view name) const;
  /// The current value of a registered boolean flag; `name` must be registered as a boolean.
  bool Bool(std::string_view name) const;

 private:
  struct Flag {
    std::string name;
    bool is_bool = false;
    std::string text;  // value of a string flag
    bool set = false;  // value of a boolean flag
    std::string description;
  };

  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Error fail(std::string message);

  Writer error_output_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;  // in registration order
};

}  // namespace kx::cli
