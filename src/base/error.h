#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kx {

/// An error as a value: the text the user sees, and whether retrying can help.
///
/// A permanent error marks a failure that another attempt cannot cure (a refused
/// tunnel code, a host key mismatch, a refused attach); every other error is plain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, bool permanent = false)
      : message_(std::move(message)), permanent_(permanent) {}

  /// A plain error with `message`.
  static Error Plain(std::string message) { return Error(std::move(message), false); }
  /// A permanent error with `message`.
  static Error Permanent(std::string message) { return Error(std::move(message), true); }

  const std::string& message() const { return message_; }
  bool permanent() const { return permanent_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool permanent_ = false;
};

/// The result of an operation that can fail: a value of T, or an Error.
template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a plain error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::Plain(std::move(message)));
}

/// Shorthand for returning a permanent error from a function that returns Result<T>.
inline std::unexpected<Error> FailPermanent(std::string message) {
  return std::unexpected(Error::Permanent(std::move(message)));
}

}  // namespace kx
