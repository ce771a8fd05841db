#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx {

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

/// A program's command-line flags and their syntax (kx and kxd share it).
///
/// A flag is its name after one or two dashes. A string flag takes the text after "=" or else the
/// whole next argument; a boolean flag is set by its name alone or takes "=" and one of 1 t T TRUE
/// true True / 0 f F FALSE false False, never the next argument. Flags end at the first argument
/// that does not begin with a dash (a lone "-" is such an argument) or at "--", which is dropped.
/// The last value of a flag given twice wins. The undefined names "h" and "help" are a help
/// request. On any failure the set words it (by default as `DefaultWording` does), writes the
/// message line to the error writer, calls the usage function, and returns the message as a
/// plain error; on a help request it only calls the usage function and returns kHelpRequest.
class FlagSet {
 public:
  /// Receives whole lines of text, each ended by a line feed.
  using Writer = std::function<void(std::string_view text)>;

  /// One failure of Parse, for the program to word.
  struct Problem {
    enum class Kind {
      kBadSyntax,     ///< a dash followed by a third dash or by "="
      kUndefined,     ///< a flag that is not registered (and no help request)
      kMissingValue,  ///< a string flag that is the last argument and has no "="
      kBadBoolean,    ///< a boolean flag's value is in neither list
      kBadValue,      ///< a function flag refused its value
    };
    Kind kind;
    std::string_view arg;    ///< the whole argument, as given
    std::string_view name;   ///< the flag's name, without dashes and value
    std::string_view value;  ///< kBadBoolean, kBadValue: the value refused
    const Error* refusal;    ///< kBadValue: the function flag's error; null otherwise
  };
  /// Turns a failure into the message the program shows.
  using Wording = std::function<std::string(const Problem& problem)>;

  /// The messages of kx: "bad flag syntax: ARG", "flag provided but not defined: -NAME", "flag
  /// needs an argument: -NAME", "invalid boolean value QUOTED for -NAME: parse error", and a
  /// function flag's own error text.
  static std::string DefaultWording(const Problem& problem);

  /// `error_output` and `usage` may be empty; an empty `wording` is DefaultWording.
  FlagSet(Writer error_output, std::function<void()> usage, Wording wording = {});

  /// Registers a string flag with its default value; names are registered once each.
  void AddString(std::string name, std::string default_value, std::string description);
  /// Registers a boolean flag with its default value.
  void AddBool(std::string name, bool default_value, std::string description);
  /// Registers a flag that takes a value as a string flag does and hands it to `set` at once,
  /// while parsing; an error of `set` ends the parse as a kBadValue failure.
  void AddFunc(std::string name, std::string description,
               std::function<Result<void>(std::string_view value)> set);

  /// Parses `args` (the arguments after the program name) and returns the positional arguments.
  /// Values set before a failure stay set.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  /// Parses the flags at the start of `args` up to the first argument that is no flag (also a
  /// lone "-" or "--", which is not taken) and returns how many arguments were taken. For a
  /// program whose flags may stand between its positional arguments: it looks at the argument
  /// after them and calls ParseLeading again on the rest.
  Result<std::size_t> ParseLeading(std::span<const std::string> args);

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
    std::function<Result<void>(std::string_view)> func;  // set for a function flag
  };

  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Error fail(const Problem& problem);

  Writer error_output_;
  std::function<void()> usage_;
  Wording wording_;
  std::vector<Flag> flags_;  // in registration order
};

}  // namespace kx
