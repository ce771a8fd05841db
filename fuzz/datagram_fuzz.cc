// The length-prefixed datagram framing as kx and kxd read it from a channel: the input is the
// byte stream, handed out in reads whose sizes its first byte chooses. Frames come out until
// the stream ends or a frame does not fit; each is exactly the bytes its header announced.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/append.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/datagram.h"

namespace {

// Hands out the input at most `chunk` bytes per read, then the end of the stream.
class Source {
 public:
  using executor_type = asio::any_io_executor;
  Source(asio::any_io_executor executor, kx::ByteView data, std::size_t chunk)
      : executor_(std::move(executor)), data_(data), chunk_(chunk) {}
  executor_type get_executor() const { return executor_; }

  template <class Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - at_});
          std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n,
                      static_cast<std::uint8_t*>(buffer.data()));
          at_ += n;
          std::error_code ec;
          if (n == 0) ec = asio::error::eof;
          asio::post(executor_, asio::experimental::append(std::move(handler), ec, n));
        },
        token, buffer);
  }
  std::size_t at() const { return at_; }

 private:
  asio::any_io_executor executor_;
  kx::ByteView data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  // The largest frame the reader takes, from the second byte: small ones reach kTooLarge.
  const std::size_t limit = data[1] == 0xff ? 65535 : data[1];
  const kx::ByteView stream(data + 2, size - 2);
  asio::io_context io;
  Source source(io.get_executor(), stream, chunk);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(limit);
        for (;;) {
          const std::size_t start = source.at();
          auto frame = co_await kx::tunnel::ReadDatagram(source, buffer);
          if (!frame) co_return;
          const std::size_t announced = (std::size_t{stream[start]} << 8) | stream[start + 1];
          if (frame->size() != announced || source.at() != start + 2 + announced ||
              !std::equal(frame->begin(), frame->end(), stream.begin() + start + 2)) {
            __builtin_trap();
          }
        }
      },
      asio::detached);
  io.run();
  return 0;
}
