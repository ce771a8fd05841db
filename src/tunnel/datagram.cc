/*
 * Supplies the error category that turns datagram framing error values into text.
 */
#include "tunnel/datagram.h"

#include <string>

namespace kx::tunnel {
namespace {

class DatagramCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "kx.datagram"; }
  std::string message(int value) const override {
    switch (static_cast<DatagramError>(value)) {
      case DatagramError::kUnexpectedEof:
        return "unexpected end of stream";
      case DatagramError::kTooLarge:
        return "datagram too large";
      case DatagramError::kShortWrite:
        return "short write";
    }
    // Reached for a value that matches no enumerator, since an error_code can hold any int.
    return "datagram error";
  }
};

}  // namespace

const std::error_category& DatagramCategory() {
  // Error codes compare categories by address, so they must all share this one instance.
  static const DatagramCategoryImpl category;
  return category;
}

}  // namespace kx::tunnel
