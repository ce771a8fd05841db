/*
 * Links two ends in one process through a pair of shared pipes, one per direction, so that one
 * end's `out_` is the other's `in_`. Send appends a message to its pipe and wakes the reader.
 * Receive takes the oldest one, lowers the byte count and runs the sending end's room handler.
 * Ending either end sets flags on both pipes, and the shared pointers keep the pipes alive for
 * whichever end remains.
 */
#include "ssh/memory_link.h"

#include <deque>

#include "net/event.h"

namespace kx::ssh {

/// One direction of a memory pair.
struct MemoryPipe {
  explicit MemoryPipe(const asio::any_io_executor& executor, std::size_t high_water)
      : readable(executor), high_water(high_water) {}

  std::deque<Bytes> messages;
  // The sum of the sizes in `messages`: Send adds, Receive subtracts.
  std::size_t bytes = 0;
  std::size_t sent = 0;
  bool writer_gone = false;  // no more messages will come; `reason` says why
  bool reader_gone = false;  // nobody will receive; sending fails
  std::string reason;
  net::Event readable;
  std::function<void()> on_room;  // the sending end's room handler
  std::size_t high_water;
};

std::pair<std::unique_ptr<MemoryLink>, std::unique_ptr<MemoryLink>> MemoryLink::Pair(
    const asio::any_io_executor& executor, std::size_t high_water) {
  auto a_to_b = std::make_shared<MemoryPipe>(executor, high_water);
  auto b_to_a = std::make_shared<MemoryPipe>(executor, high_water);
  return {std::make_unique<MemoryLink>(b_to_a, a_to_b),
          std::make_unique<MemoryLink>(a_to_b, b_to_a)};
}

MemoryLink::MemoryLink(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
    : in_(std::move(in)), out_(std::move(out)) {}

MemoryLink::~MemoryLink() { Close(); }

// The high-water mark is not enforced here: a message sent past it is still queued, and only
// HasRoom turns false.
Result<void> MemoryLink::Send(std::initializer_list<ByteView> parts) {
  if (out_->writer_gone || out_->reader_gone) return Fail("connection lost");
  Bytes message;
  std::size_t size = 0;
  for (ByteView part : parts) size += part.size();
  message.reserve(size);
  for (ByteView part : parts) message.insert(message.end(), part.begin(), part.end());
  out_->bytes += message.size();
  ++out_->sent;
  out_->messages.push_back(std::move(message));
  out_->readable.Notify();
  return {};
}

bool MemoryLink::HasRoom() const {
  return out_->writer_gone || out_->reader_gone || out_->bytes < out_->high_water;
}

void MemoryLink::SetRoomHandler(std::function<void()> handler) {
  if (!out_->writer_gone) out_->on_room = std::move(handler);
}

asio::awaitable<Result<ByteView>> MemoryLink::Receive() {
  // This copy keeps the pipe alive if the link is destroyed while the wait below is suspended. The
  // destructor sets `reader_gone`, so the woken loop returns before it touches a member.
  std::shared_ptr<MemoryPipe> in = in_;
  for (;;) {
    if (in->reader_gone) co_return Fail("connection closed");
    if (!in->messages.empty()) {
      current_ = std::move(in->messages.front());
      in->messages.pop_front();
      // The count drops before the handler runs, so a handler that asks HasRoom sees the space
      // just freed.
      in->bytes -= current_.size();
      // A copy: the handler may replace itself.
      if (auto on_room = in->on_room) on_room();
      co_return ByteView(current_);
    }
    // Tested only once the queue is empty, so messages sent before the end are still delivered.
    if (in->writer_gone) co_return Fail(in->reason);
    if (!co_await in->readable.Wait()) co_return Fail(ErrorKind::kCancelled, "cancelled");
  }
}

void MemoryLink::Close() { Disconnect("connection lost"); }

void MemoryLink::Disconnect(std::string reason) {
  // The first reason stands: the destructor's Close after a Disconnect does not replace it.
  if (!out_->writer_gone) {
    out_->writer_gone = true;
    out_->reason = std::move(reason);
  }
  out_->on_room = nullptr;
  in_->reader_gone = true;
  out_->readable.Notify();
  in_->readable.Notify();
}

// The handler runs whether the mark rose or fell, so it must ask HasRoom itself.
void MemoryLink::SetHighWater(std::size_t bytes) {
  out_->high_water = bytes;
  if (auto on_room = out_->on_room) on_room();
}

std::size_t MemoryLink::queued() const { return out_->bytes; }

std::size_t MemoryLink::sent_messages() const { return out_->sent; }

}  // namespace kx::ssh
