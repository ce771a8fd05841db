// The parts of process.h that are the same on every platform.

#include <utility>

#include "platform/process.h"

namespace kx::platform {

AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : native_(std::exchange(other.native_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kClosed);
  }
  return *this;
}

bool AppendFile::is_open() const { return native_ != kClosed; }

}  // namespace kx::platform
