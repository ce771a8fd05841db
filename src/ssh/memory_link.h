#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "ssh/message_link.h"

namespace kx::ssh {

struct MemoryPipe;

/// One end of an in-memory pair of MessageLinks: whole messages go across without framing or
/// encryption. For tests and benchmarks of the connection layer. Used from the io thread only.
///
/// The queued output of an end is what the other end has not received yet; the end has room
/// while that is below the high-water mark.
class MemoryLink : public MessageLink {
 public:
  /// A connected pair; both ends use `executor`. `high_water` is in bytes.
  static std::pair<std::unique_ptr<MemoryLink>, std::unique_ptr<MemoryLink>> Pair(
      const asio::any_io_executor& executor, std::size_t high_water = 1 << 20);

  MemoryLink(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out);
  ~MemoryLink() override;

  Result<void> Send(std::initializer_list<ByteView> parts) override;
  bool HasRoom() const override;
  void SetRoomHandler(std::function<void()> handler) override;
  asio::awaitable<Result<ByteView>> Receive() override;
  void Close() override;

  /// Ends the link as a peer's disconnect message would: the other end receives what was
  /// queued, then its Receive fails with `reason`.
  void Disconnect(std::string reason);
  /// Sets the high-water mark of this end's output, in bytes.
  void SetHighWater(std::size_t bytes);
  /// Bytes sent by this end and not yet received by the other.
  std::size_t queued() const;
  /// Messages sent by this end so far.
  std::size_t sent_messages() const;

 private:
  std::shared_ptr<MemoryPipe> in_;
  std::shared_ptr<MemoryPipe> out_;
  Bytes current_;
};

}  // namespace kx::ssh
