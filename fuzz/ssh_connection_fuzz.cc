// A connection (client or server role) fed an arbitrary sequence of messages by its peer,
// with offers accepted, forwarded channels read and written, and a channel of its own opened,
// then closed. Looks for crashes, leaks and hangs in the dispatch and channel state.
//
// Input: one role byte, then messages, each a 2-byte big-endian length and that many bytes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "ssh/connection.h"
#include "ssh/memory_link.h"

namespace {

using namespace kx;
using namespace kx::ssh;
// With this token a failed read or write comes back as an error code in a tuple instead of an
// exception, so echo can end its loop on it and still reach Close.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Takes the channel by value, so the coroutine frame keeps it alive after the accepting code has
// moved on. The round limit ends the coroutine even if the peer never stops sending. A short write
// is not retried: m is ignored and the next read overwrites the buffer.
asio::awaitable<void> echo(Channel channel) {
  std::uint8_t buffer[512];
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await channel.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [wec, m] = co_await channel.async_write_some(asio::buffer(buffer, n), kTuple);
    if (wec) break;
    // The fourth round ends the sending side, yet the loop goes on, so later rounds read and then
    // try to write on a half-closed channel.
    if (i == 3) (void)channel.ShutdownSend();
  }
  (void)channel.Close();
}

// Runs whatever is ready until a poll finds nothing. The restart is needed because a context that
// ran out of work stays stopped, and poll would then return 0 at once. The cap counts calls to
// poll, not handlers.
void settle(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 100000 && io.poll() != 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  auto ex = io.get_executor();
  auto [ours, theirs] = MemoryLink::Pair(ex, 1 << 16);
  ConnectionOptions options;
  options.role = data[0] & 1 ? Role::kServer : Role::kClient;
  // Four packets of 1024 bytes add up to this window of 4096, so a short input is enough to work
  // the flow control.
  options.windows.initial = 4096;
  options.max_packet = 1024;
  options.offer_queue_limit = 4;
  options.global_requests = [](std::string_view name,
                               ByteView body) -> asio::awaitable<GlobalReply> {
    // The parity of the name's length picks the answer, so the input reaches both: a 4-byte name
    // is granted, a 5-byte one refused.
    co_return GlobalReply{name.size() % 2 == 0, Bytes(body.begin(), body.end())};
  };
  {
    // The coroutines below hold references to this object, so the block closes it and settles
    // before it goes out of scope.
    Connection connection(ex, std::move(ours), options);
    auto queue = connection.RegisterChannelType("q@kx");
    if (queue) {
      // The lambda captures nothing and takes its values as parameters: these live in the
      // coroutine frame, while captures would die with the temporary lambda.
      asio::co_spawn(
          ex,
          [](OfferQueue& q, asio::any_io_executor ex) -> asio::awaitable<void> {
            for (int i = 0;; ++i) {
              auto offer = co_await q.Next();
              if (!offer) co_return;
              // Offers 2, 5, 8 and so on are refused, counting from 0, so accepted and rejected
              // channels mix in one run.
              if (i % 3 == 2) {
                (void)offer->Reject(kOpenResourceShortage, "full");
                continue;
              }
              auto channel = offer->Accept();
              if (channel) asio::co_spawn(ex, echo(std::move(*channel)), asio::detached);
            }
          }(*queue, ex),
          asio::detached);
    }
    asio::co_spawn(
        ex,
        [](Connection& c, asio::any_io_executor ex) -> asio::awaitable<void> {
          auto listener = co_await c.ListenRemote("0.0.0.0", 0);
          if (!listener) co_return;
          for (int i = 0; i < 8; ++i) {
            auto channel = co_await listener->Accept();
            if (!channel) break;
            asio::co_spawn(ex, echo(std::move(*channel)), asio::detached);
          }
          (void)co_await listener->Close();
        }(connection, ex),
        asio::detached);
    asio::co_spawn(
        ex,
        [](Connection& c, asio::any_io_executor ex) -> asio::awaitable<void> {
          auto channel = co_await c.OpenChannel("mine@kx");
          if (channel) asio::co_spawn(ex, echo(std::move(*channel)), asio::detached);
          (void)co_await c.GlobalRequest("ping@kx", true);
        }(connection, ex),
        asio::detached);
    // Drain what the connection sends so its writers never stall on the link.
    MemoryLink* peer = theirs.get();
    asio::co_spawn(
        ex,
        [](MemoryLink* link) -> asio::awaitable<void> {
          while (co_await link->Receive()) {
          }
        }(peer),
        asio::detached);
    // Lets the coroutines above start and wait before the first message from the input arrives.
    settle(io);
    std::size_t offset = 1;
    while (offset + 2 <= size) {
      std::size_t n = (std::size_t{data[offset]} << 8) | data[offset + 1];
      offset += 2;
      // A length beyond the input is cut to what is left: 00 09 followed by three bytes sends
      // those three.
      if (n > size - offset) n = size - offset;
      if (n == 0) continue;
      if (!theirs->Send({ByteView(data + offset, n)})) break;
      offset += n;
      // Each message is worked through before the next is sent, so the order in the input is the
      // order of the state changes.
      settle(io);
    }
    connection.Close();
    settle(io);
  }
  theirs->Close();
  settle(io);
  return 0;
}
