#include "ssh/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/connection_core.h"
#include "ssh/memory_link.h"
#include "ssh/packet.h"
#include "ssh/wire.h"
#include "tests/support/async.h"

namespace kx::ssh {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// A reproducible byte pattern per stream, so every byte can be checked.
std::uint8_t patternByte(std::size_t stream, std::size_t i) {
  return static_cast<std::uint8_t>((i * 131 + stream * 7 + (i >> 8)) & 0xff);
}

Bytes pattern(std::size_t stream, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = patternByte(stream, i);
  return out;
}

struct IoOutcome {
  bool done = false;
  std::error_code ec;
  std::size_t bytes = 0;
};

// Drives coroutines on one io_context from the test body: spawn, then settle (run every
// ready handler until everything waits), then look at the state.
class ConnectionTest : public ::testing::Test {
 protected:
  // Runs `body` (a coroutine lambda) as a task. The lambda is moved into the task's own frame:
  // its captures must outlive the coroutine that it returns.
  template <class Body>
  void Spawn(Body body) {
    kx::testing::StartTask(io_, std::move(body));
  }

  // The state a step leaves: every task has run until it waits for the peer or a timer.
  void Settle() { kx::testing::RunUntilIdle(io_); }

  // A client and a server connection through memory.
  void MakePair(ConnectionOptions client_options = {}, ConnectionOptions server_options = {},
                std::size_t high_water = 1 << 20) {
    auto [a, b] = MemoryLink::Pair(io_.get_executor(), high_water);
    client_link_ = a.get();
    server_link_ = b.get();
    client_options.role = Role::kClient;
    server_options.role = Role::kServer;
    client_.emplace(io_.get_executor(), std::move(a), std::move(client_options));
    server_.emplace(io_.get_executor(), std::move(b), std::move(server_options));
  }

  // A connection of `role` whose peer is the raw link `raw_`; every message the connection
  // sends lands in `received_`.
  void MakeRaw(Role role, ConnectionOptions options = {}) {
    auto [a, b] = MemoryLink::Pair(io_.get_executor());
    client_link_ = a.get();
    raw_ = std::move(b);
    options.role = role;
    client_.emplace(io_.get_executor(), std::move(a), std::move(options));
    Spawn([this]() -> awaitable<void> {
      for (;;) {
        Result<ByteView> message = co_await raw_->Receive();
        if (!message) co_return;
        received_.emplace_back(message->begin(), message->end());
      }
    });
  }

  void RawSend(const Bytes& message) { ASSERT_TRUE(raw_->Send({message})); }

  // Opens a channel of `type` from `opener` and accepts it on `acceptor` via `queue`.
  std::pair<Channel, Channel> OpenPair(Connection& opener, OfferQueue& queue) {
    std::optional<Channel> opened;
    std::optional<Channel> accepted;
    Spawn([&]() -> awaitable<void> {
      auto channel = co_await opener.OpenChannel("test@kx");
      EXPECT_TRUE(channel);
      if (channel) opened.emplace(std::move(*channel));
    });
    Spawn([&]() -> awaitable<void> {
      auto offer = co_await queue.Next();
      EXPECT_TRUE(offer);
      if (!offer) co_return;
      auto channel = offer->Accept();
      EXPECT_TRUE(channel);
      if (channel) accepted.emplace(std::move(*channel));
    });
    Settle();
    EXPECT_TRUE(opened && accepted);
    if (!opened || !accepted) return {};
    return {std::move(*opened), std::move(*accepted)};
  }

  // Accepts the next offer of `queue`, which the raw peer has sent: the channel, or none.
  std::optional<Channel> AcceptOffer(OfferQueue& queue) {
    auto channel = std::make_shared<std::optional<Channel>>();
    Spawn([&queue, channel]() -> awaitable<void> {
      auto offer = co_await queue.Next();
      EXPECT_TRUE(offer);
      if (!offer) co_return;
      auto accepted = offer->Accept();
      EXPECT_TRUE(accepted);
      if (accepted) channel->emplace(std::move(*accepted));
    });
    Settle();
    return std::move(*channel);
  }

  void ReadInto(Channel& channel, Bytes& sink, IoOutcome& outcome, std::size_t limit = SIZE_MAX) {
    Spawn([&channel, &sink, &outcome, limit]() -> awaitable<void> {
      std::array<std::uint8_t, 4096> buffer;
      while (sink.size() < limit) {
        auto [ec, n] = co_await channel.async_read_some(
            asio::buffer(buffer.data(), std::min(buffer.size(), limit - sink.size())),
            asio::experimental::as_tuple(use_awaitable));
        sink.insert(sink.end(), buffer.begin(), buffer.begin() + n);
        if (ec) {
          outcome.ec = ec;
          break;
        }
      }
      outcome.bytes = sink.size();
      outcome.done = true;
    });
  }

  void WriteAll(Channel& channel, const Bytes& data, IoOutcome& outcome, bool shutdown = false) {
    Spawn([&channel, &data, &outcome, shutdown]() -> awaitable<void> {
      while (outcome.bytes < data.size()) {
        auto [ec, n] = co_await channel.async_write_some(
            asio::buffer(data.data() + outcome.bytes, data.size() - outcome.bytes),
            asio::experimental::as_tuple(use_awaitable));
        outcome.bytes += n;
        if (ec) {
          outcome.ec = ec;
          break;
        }
      }
      if (shutdown && !outcome.ec) {
        EXPECT_TRUE(channel.ShutdownSend());
      }
      outcome.done = true;
    });
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
    if (raw_) raw_->Close();
    Settle();
  }

  asio::io_context io_;
  std::optional<Connection> client_;
  std::optional<Connection> server_;
  MemoryLink* client_link_ = nullptr;
  MemoryLink* server_link_ = nullptr;
  std::unique_ptr<MemoryLink> raw_;
  std::vector<Bytes> received_;
};

Bytes globalReply(bool accepted, ByteView data = {}) {
  Bytes out;
  Writer(out).Byte(accepted ? kMsgRequestSuccess : kMsgRequestFailure).Raw(data);
  return out;
}

Bytes channelOpen(std::string_view type, std::uint32_t sender, ByteView extra,
                  std::uint32_t window = 1 << 20, std::uint32_t max_packet = 32768) {
  Bytes out;
  Writer(out)
      .Byte(kMsgChannelOpen)
      .String(type)
      .Uint32(sender)
      .Uint32(window)
      .Uint32(max_packet)
      .Raw(extra);
  return out;
}

Bytes forwardedData(std::string_view address, std::uint32_t port, std::string_view originator,
                    std::uint32_t originator_port) {
  Bytes out;
  EncodeForwardedTcpip(out, {address, port, originator, originator_port});
  return out;
}

// Several coroutines send requests at once; each gets the reply to its own request, and only
// one request wanting a reply is ever on the wire.
TEST_F(ConnectionTest, GlobalRequestsAreSerialisedAndMatchedInOrder) {
  struct Case {
    std::string name;
    bool accept;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"first@kx", true, "one"}, {"second@kx", false, ""},
      {"third@kx", true, ""},    {"fourth@kx", true, std::string(1000, 'x')},
      {"fifth@kx", false, ""},
  };
  MakeRaw(Role::kClient);
  std::vector<std::optional<Result<GlobalReply>>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Spawn([&, i]() -> awaitable<void> {
      results[i] = co_await client_->GlobalRequest(cases[i].name, true, AsBytes(cases[i].name));
    });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Settle();
    // Exactly one request is outstanding: the i-th, in call order.
    ASSERT_EQ(received_.size(), i + 1);
    auto request = DecodeGlobalRequest(received_[i]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->name, cases[i].name);
    EXPECT_TRUE(request->want_reply);
    EXPECT_EQ(AsText(request->data), cases[i].name);
    EXPECT_FALSE(results[i].has_value());
    RawSend(globalReply(cases[i].accept, AsBytes(cases[i].reply)));
  }
  Settle();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << cases[i].name;
    ASSERT_TRUE(results[i]->has_value()) << cases[i].name;
    EXPECT_EQ((*results[i])->accepted, cases[i].accept) << cases[i].name;
    EXPECT_EQ(AsText((*results[i])->data), cases[i].reply) << cases[i].name;
  }
}

// A request whose waiter is cancelled after it went out is forgotten: the next request goes
// out at once instead of waiting behind it, the late reply to the forgotten one is taken in
// its place and dropped, and the next request gets its own reply. The connection lives on.
TEST_F(ConnectionTest, ACancelledRequestIsForgottenAndItsReplyStillTakenInOrder) {
  MakeRaw(Role::kClient);
  asio::cancellation_signal cancel_first;
  std::optional<Result<GlobalReply>> first, second;
  asio::co_spawn(io_, client_->GlobalRequest("first@kx", true, {}),
                 asio::bind_cancellation_slot(cancel_first.slot(),
                                              [&](std::exception_ptr error, Result<GlobalReply> r) {
                                                if (error) std::rethrow_exception(error);
                                                first = std::move(r);
                                              }));
  Spawn([&]() -> awaitable<void> {
    second = co_await client_->GlobalRequest("second@kx", true, AsBytes("2"));
  });
  Settle();
  ASSERT_EQ(received_.size(), 1u);  // the second waits for the first's reply

  cancel_first.emit(asio::cancellation_type::terminal);
  Settle();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_EQ(received_.size(), 2u);
  auto request = DecodeGlobalRequest(received_[1]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "second@kx");

  RawSend(globalReply(true, AsBytes("for the first")));
  Settle();
  EXPECT_FALSE(second.has_value());
  RawSend(globalReply(true, AsBytes("for the second")));
  Settle();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().message();
  EXPECT_TRUE((*second)->accepted);
  EXPECT_EQ(AsText((*second)->data), "for the second");
  EXPECT_FALSE(client_->ended());
}

// The server role hands the peer's global requests to its handler; the client role refuses
// each one that wants a reply and stays silent on the others.
TEST_F(ConnectionTest, UnsolicitedGlobalRequestsByRole) {
  ConnectionOptions server_options;
  server_options.global_requests = [](std::string_view name,
                                      ByteView data) -> awaitable<GlobalReply> {
    if (name == "echo@kx") co_return GlobalReply{true, Bytes(data.begin(), data.end())};
    co_return GlobalReply{};
  };
  MakePair({}, std::move(server_options));
  struct Case {
    Connection* from;
    std::string name;
    std::string data;
    bool accepted;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {&*client_, "echo@kx", "hello", true, "hello"},
      {&*client_, "other@kx", "hello", false, ""},
      {&*server_, "echo@kx", "hello", false, ""},  // the client refuses everything
      {&*server_, "keepalive@openssh.com", "", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<Result<GlobalReply>> result;
    Spawn([&]() -> awaitable<void> {
      // A request without reply goes first: it must not disturb the matching.
      EXPECT_TRUE(co_await c.from->GlobalRequest("silent@kx", false));
      result = co_await c.from->GlobalRequest(c.name, true, AsBytes(c.data));
    });
    Settle();
    ASSERT_TRUE(result && result->has_value()) << c.name;
    EXPECT_EQ((*result)->accepted, c.accepted) << c.name;
    EXPECT_EQ(AsText((*result)->data), c.reply) << c.name;
  }
}

// A receiver that stops reading holds the sender at exactly one window; reading half a window
// releases it again; window adjusts come once per half window, never once per read.
TEST_F(ConnectionTest, WindowExhaustionAndRefill) {
  struct Case {
    std::uint32_t window;
    std::uint32_t max_packet;
    std::size_t total;
  };
  for (const Case& c : {Case{64 << 10, 16 << 10, 1 << 20}, Case{32 << 10, 1000, 300 << 10},
                        Case{2u << 20, (256u << 10) - 512, 8u << 20}}) {
    SCOPED_TRACE(c.window);
    ConnectionOptions receiver;
    receiver.windows.initial = c.window;
    receiver.max_packet = c.max_packet;
    MakePair({}, receiver);
    auto queue = server_->RegisterChannelType("test@kx");
    ASSERT_TRUE(queue);
    auto [sender, reader] = OpenPair(*client_, *queue);
    ASSERT_TRUE(sender && reader);
    EXPECT_EQ(sender.peer_max_packet(), c.max_packet);

    Bytes data = pattern(1, c.total);
    IoOutcome wrote;
    WriteAll(sender, data, wrote, true);
    Settle();
    EXPECT_EQ(wrote.bytes, c.window);  // stopped by the window, not by the memory link
    EXPECT_FALSE(wrote.done);
    EXPECT_EQ(sender.send_window(), 0u);

    // Read just under half: no adjust may go out yet.
    std::size_t before = server_link_->sent_messages();
    Bytes got;
    IoOutcome read;
    ReadInto(reader, got, read, c.window / 2 - 1);
    Settle();
    EXPECT_EQ(got.size(), c.window / 2 - 1);
    EXPECT_EQ(wrote.bytes, c.window);
    EXPECT_EQ(server_link_->sent_messages(), before);

    // One byte more crosses half the window: the sender gets exactly that much room.
    IoOutcome one_more;
    ReadInto(reader, got, one_more, c.window / 2);
    Settle();
    EXPECT_EQ(wrote.bytes, c.window + c.window / 2);
    EXPECT_EQ(server_link_->sent_messages(), before + 1);

    // Then everything, in small reads.
    IoOutcome rest;
    ReadInto(reader, got, rest);
    Settle();
    EXPECT_TRUE(wrote.done);
    EXPECT_FALSE(wrote.ec);
    EXPECT_TRUE(rest.done);
    EXPECT_EQ(rest.ec, asio::error::eof);
    EXPECT_TRUE(got == data);
    // Thousands of reads, a handful of adjusts.
    EXPECT_LE(server_link_->sent_messages() - before, c.total / (c.window / 2) + 1);
    client_->Close();
    server_->Close();
    Settle();
  }
}

// Receive windows grow for a reader that takes everything as it comes, never for one that stops
// reading: the stopped reader's peer gets exactly the initial window, so that is all it buffers,
// while the reader beside it on the same connection needs a small fraction of the adjusts a
// fixed window would take. Once grown, a reader that stops holds at most the largest window.
TEST_F(ConnectionTest, WindowsGrowForAReaderThatKeepsUpNeverForOneThatStops) {
  ConnectionOptions receiver;
  receiver.windows = {.initial = 16 << 10,
                      .max = 256 << 10,
                      .budget = 1 << 20,
                      .quick = std::chrono::hours(1),  // time plays no part here
                      .long_path = std::chrono::milliseconds(0)};
  receiver.max_packet = 8 << 10;
  MakePair({}, receiver);
  auto queue = server_->RegisterChannelType("test@kx");
  ASSERT_TRUE(queue);
  auto [fast_sender, fast_reader] = OpenPair(*client_, *queue);
  auto [stalled_sender, stalled_reader] = OpenPair(*client_, *queue);
  ASSERT_TRUE(fast_sender && fast_reader && stalled_sender && stalled_reader);
  EXPECT_EQ(fast_sender.send_window(), 16u << 10);

  const std::size_t total = 4 << 20;
  Bytes data = pattern(3, total);
  IoOutcome stalled_wrote, fast_read;
  Bytes got;
  const std::size_t before = server_link_->sent_messages();
  WriteAll(stalled_sender, data, stalled_wrote);
  ReadInto(fast_reader, got, fast_read, total);
  // The data comes in pieces, each read before the next arrives: the reader keeps up.
  constexpr std::size_t kPiece = 8 << 10;
  std::vector<Bytes> pieces;
  for (std::size_t offset = 0; offset < total; offset += kPiece) {
    pieces.emplace_back(data.begin() + offset, data.begin() + offset + kPiece);
  }
  for (const Bytes& piece : pieces) {
    IoOutcome wrote;
    WriteAll(fast_sender, piece, wrote);
    Settle();
    ASSERT_TRUE(wrote.done);
  }
  EXPECT_TRUE(fast_read.done);
  EXPECT_TRUE(got == data);
  // A fixed 16 KiB window takes one adjust per 8 KiB: 512 of them for 4 MiB.
  EXPECT_LT(server_link_->sent_messages() - before, 64u);
  EXPECT_EQ(stalled_wrote.bytes, 16u << 10);
  EXPECT_FALSE(stalled_wrote.done);

  // The grown reader stops now: its peer runs ahead by no more than the largest window.
  auto [again_sender, again_reader] = OpenPair(*client_, *queue);
  ASSERT_TRUE(again_sender && again_reader);
  IoOutcome again_wrote, again_read;
  Bytes again_got;
  WriteAll(again_sender, data, again_wrote);
  ReadInto(again_reader, again_got, again_read, total / 2);
  Settle();
  EXPECT_EQ(again_got.size(), total / 2);
  EXPECT_GT(again_wrote.bytes - again_got.size(), 16u << 10);  // it had grown
  EXPECT_LE(again_wrote.bytes - again_got.size(), 256u << 10);
  client_->Close();
  server_->Close();
  Settle();
}

// One side half-closes while the other keeps sending; the open direction still delivers
// every byte, and each EOF reads as end of stream.
TEST_F(ConnectionTest, EofInEachDirectionWhileTheOtherFlows) {
  for (bool opener_shuts_first : {true, false}) {
    SCOPED_TRACE(opener_shuts_first);
    ConnectionOptions small;
    small.windows.initial = 16 << 10;
    small.max_packet = 4096;
    MakePair(small, small, 8 << 10);
    auto queue = server_->RegisterChannelType("test@kx");
    ASSERT_TRUE(queue);
    auto [opened, accepted] = OpenPair(*client_, *queue);
    Channel& early = opener_shuts_first ? opened : accepted;
    Channel& late = opener_shuts_first ? accepted : opened;
    Bytes small_data = pattern(2, 5000);
    Bytes big_data = pattern(3, 200 << 10);
    IoOutcome early_wrote, late_wrote, early_read, late_read;
    Bytes early_got, late_got;
    WriteAll(early, small_data, early_wrote, true);
    ReadInto(late, late_got, late_read);
    Settle();
    EXPECT_TRUE(early_wrote.done);
    EXPECT_TRUE(late_read.done);
    EXPECT_EQ(late_read.ec, asio::error::eof);
    EXPECT_TRUE(late_got == small_data);
    // After EOF in one direction, the other still carries a window's worth many times over.
    WriteAll(late, big_data, late_wrote, true);
    ReadInto(early, early_got, early_read);
    Settle();
    EXPECT_TRUE(late_wrote.done);
    EXPECT_FALSE(late_wrote.ec);
    EXPECT_EQ(early_read.ec, asio::error::eof);
    EXPECT_TRUE(early_got == big_data);
    // A write after our own EOF fails.
    IoOutcome after;
    WriteAll(early, small_data, after);
    Settle();
    EXPECT_EQ(after.ec, asio::error::broken_pipe);
    client_->Close();
    server_->Close();
    Settle();
  }
}

// Close from either end, or from a third coroutine, while reads and writes are pending.
TEST_F(ConnectionTest, CloseWithPendingReadsAndWrites) {
  enum class Closer { kOpener, kAcceptor, kThirdCoroutine };
  for (Closer closer : {Closer::kOpener, Closer::kAcceptor, Closer::kThirdCoroutine}) {
    SCOPED_TRACE(static_cast<int>(closer));
    ConnectionOptions small;
    small.windows.initial = 8 << 10;
    MakePair(small, small);
    auto queue = server_->RegisterChannelType("test@kx");
    ASSERT_TRUE(queue);
    auto [opened, accepted] = OpenPair(*client_, *queue);
    Channel& closing = closer == Closer::kAcceptor ? accepted : opened;
    Channel& other = closer == Closer::kAcceptor ? opened : accepted;
    Bytes data = pattern(4, 64 << 10);
    IoOutcome closing_write, closing_read, other_write, other_read;
    Bytes closing_got, other_got;
    // Both write more than a window and nobody reads yet: both writes are pending.
    WriteAll(closing, data, closing_write);
    WriteAll(other, data, other_write);
    Settle();
    EXPECT_FALSE(closing_write.done);
    EXPECT_FALSE(other_write.done);
    if (closer == Closer::kThirdCoroutine) {
      Spawn([&]() -> awaitable<void> {
        EXPECT_TRUE(closing.Close());
        co_return;
      });
    } else {
      EXPECT_TRUE(closing.Close());
    }
    ReadInto(closing, closing_got, closing_read);
    ReadInto(other, other_got, other_read);
    Settle();
    EXPECT_TRUE(closing_write.done);
    EXPECT_EQ(closing_write.ec, asio::error::operation_aborted);
    EXPECT_TRUE(closing_read.done);
    EXPECT_EQ(closing_read.ec, asio::error::operation_aborted);
    EXPECT_TRUE(closing_got.empty());  // our close drops what was buffered
    EXPECT_TRUE(other_write.done);
    EXPECT_EQ(other_write.ec, asio::error::broken_pipe);
    EXPECT_TRUE(other_read.done);
    EXPECT_EQ(other_read.ec, asio::error::eof);
    // What arrived before the close is still read, in order.
    EXPECT_EQ(other_got.size(), 8u << 10);
    EXPECT_TRUE(std::equal(other_got.begin(), other_got.end(), data.begin()));
    EXPECT_TRUE(other.Close());
    EXPECT_FALSE(other.Close());
    EXPECT_FALSE(closing.Close());
    EXPECT_FALSE(client_->ended());
    client_->Close();
    server_->Close();
    Settle();
  }
}

// Ending the connection (our Close from another coroutine, or the peer's disconnect) fails
// every pending operation and tells Wait() why.
TEST_F(ConnectionTest, ConnectionEndFailsPendingOperations) {
  struct Case {
    bool local_close;
    std::string reason;
  };
  for (const Case& c : {Case{true, "connection closed"}, Case{false, "peer said goodbye"}}) {
    SCOPED_TRACE(c.reason);
    // The server holds every global request unanswered until the end of the case.
    asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
    ConnectionOptions server_options;
    server_options.global_requests = [&hold](std::string_view, ByteView) -> awaitable<GlobalReply> {
      std::error_code ignored;
      co_await hold.async_wait(asio::redirect_error(use_awaitable, ignored));
      co_return GlobalReply{true, {}};
    };
    MakePair({}, std::move(server_options));
    auto queue = server_->RegisterChannelType("test@kx");
    auto offers = client_->RegisterChannelType("offer@kx");
    ASSERT_TRUE(queue && offers);
    auto [opened, accepted] = OpenPair(*client_, *queue);
    IoOutcome read;
    Bytes got;
    ReadInto(opened, got, read);
    std::optional<Result<GlobalReply>> request;
    std::optional<Result<ChannelOffer>> offer;
    std::optional<Error> end;
    Spawn([&]() -> awaitable<void> {
      request = co_await client_->GlobalRequest("never-answered@kx", true);
    });
    Spawn([&]() -> awaitable<void> { offer = co_await offers->Next(); });
    Spawn([&]() -> awaitable<void> { end = co_await client_->Wait(); });
    Settle();
    EXPECT_FALSE(read.done || request || offer || end);
    if (c.local_close) {
      Spawn([&]() -> awaitable<void> {
        client_->Close();
        client_->Close();  // idempotent
        co_return;
      });
    } else {
      server_link_->Disconnect(c.reason);
    }
    Settle();
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.ec, asio::error::connection_aborted);
    ASSERT_TRUE(request);
    ASSERT_FALSE(request->has_value());
    EXPECT_EQ(request->error().message(), c.reason);
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->has_value());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message(), c.reason);
    EXPECT_TRUE(client_->ended());
    IoOutcome write;
    const Bytes one{1};
    WriteAll(opened, one, write);
    Settle();
    EXPECT_EQ(write.ec, asio::error::connection_aborted);
    hold.cancel();
    server_->Close();
    Settle();
  }
}

// While a queue holds its limit of untaken offers, every further offer waits, of any type;
// taking one lets exactly the next one through.
TEST_F(ConnectionTest, FullOfferQueueHoldsBackOtherOffers) {
  MakeRaw(Role::kClient);
  auto queue = client_->RegisterChannelType("udp@kx");
  ASSERT_TRUE(queue);
  for (std::uint32_t i = 0; i < 17; ++i) RawSend(channelOpen("udp@kx", 100 + i, {}));
  RawSend(channelOpen("unknown@kx", 200, {}));
  Settle();
  EXPECT_TRUE(received_.empty());  // 16 queued, the 17th and the unknown one held back

  auto take = [&]() -> std::optional<ChannelOffer> {
    std::optional<Result<ChannelOffer>> offer;
    Spawn([&]() -> awaitable<void> { offer = co_await queue->Next(); });
    Settle();
    EXPECT_TRUE(offer && offer->has_value());
    if (!offer || !offer->has_value()) return std::nullopt;
    EXPECT_EQ((*offer)->type(), "udp@kx");
    return std::move(**offer);
  };
  auto rejectAndCheck = [&](ChannelOffer& offer, std::uint32_t expect_sender) {
    EXPECT_TRUE(offer.Reject(kOpenResourceShortage, "too many visitors"));
    EXPECT_FALSE(offer.Reject(kOpenResourceShortage, "too many visitors"));
    Settle();
    auto failure = DecodeChannelOpenFailure(received_.back());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->recipient, expect_sender);
    EXPECT_EQ(failure->reason, kOpenResourceShortage);
    EXPECT_EQ(failure->description, "too many visitors");
    EXPECT_EQ(failure->language, "en");
  };
  // Taking the first lets the 17th into the queue, which is full again: the unknown offer
  // still waits.
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(received_.empty());
  rejectAndCheck(*first, 100);
  ASSERT_EQ(received_.size(), 1u);
  // Taking the second makes room; now the unknown offer is answered.
  auto second = take();
  ASSERT_TRUE(second);
  ASSERT_EQ(received_.size(), 2u);
  auto unknown = DecodeChannelOpenFailure(received_[1]);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->recipient, 200u);
  EXPECT_EQ(unknown->reason, kOpenUnknownChannelType);
  EXPECT_EQ(unknown->description, "unknown channel type unknown@kx");
  rejectAndCheck(*second, 101);
  // The 17th was queued behind the others and comes out in order.
  for (std::uint32_t sender = 102; sender <= 116; ++sender) {
    auto offer = take();
    ASSERT_TRUE(offer);
    auto channel = offer->Accept();
    ASSERT_TRUE(channel);
    Settle();
    auto confirmation = DecodeChannelOpenConfirmation(received_.back());
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->recipient, sender);
  }
}

// The client's answer to every channel offer it did not ask for, and to forwarded-tcpip
// offers that do not match its forward exactly.
TEST_F(ConnectionTest, ChannelOfferRejections) {
  MakeRaw(Role::kClient);
  auto queue = client_->RegisterChannelType("forwarded-udp@kx");
  ASSERT_TRUE(queue);
  std::optional<Result<ForwardListener>> listener;
  Spawn([&]() -> awaitable<void> { listener = co_await client_->ListenRemote("0.0.0.0", 0); });
  Settle();
  ASSERT_EQ(received_.size(), 1u);
  auto request = DecodeGlobalRequest(received_[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "tcpip-forward");
  auto forward = DecodeForwardRequest(request->data);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->address, "0.0.0.0");
  EXPECT_EQ(forward->port, 0u);
  Bytes port(4);
  PutUint32(port.data(), 4321);
  RawSend(globalReply(true, port));
  Settle();
  ASSERT_TRUE(listener && listener->has_value());
  EXPECT_EQ((*listener)->port(), 4321u);

  constexpr std::uint32_t kAccepted = 0;
  struct Case {
    std::string name;
    std::string type;
    Bytes extra;
    std::uint32_t reason;  // kAccepted for a confirmation
    std::string description;
  };
  Bytes trailing = forwardedData("0.0.0.0", 4321, "203.0.113.5", 5555);
  trailing.push_back(0);
  Bytes short_data = forwardedData("0.0.0.0", 4321, "203.0.113.5", 5555);
  short_data.resize(short_data.size() - 4);
  const std::vector<Case> cases = {
      {"match", "forwarded-tcpip", forwardedData("0.0.0.0", 4321, "203.0.113.5", 5555), kAccepted,
       ""},
      {"ipv6 originator", "forwarded-tcpip", forwardedData("0.0.0.0", 4321, "2001:db8::1", 1),
       kAccepted, ""},
      {"loopback address", "forwarded-tcpip", forwardedData("127.0.0.1", 4321, "203.0.113.5", 5555),
       kOpenAdministrativelyProhibited, "no forward for address"},
      {"any6 address", "forwarded-tcpip", forwardedData("::", 4321, "203.0.113.5", 5555),
       kOpenAdministrativelyProhibited, "no forward for address"},
      {"other port", "forwarded-tcpip", forwardedData("0.0.0.0", 4322, "203.0.113.5", 5555),
       kOpenAdministrativelyProhibited, "no forward for address"},
      {"host name originator", "forwarded-tcpip",
       forwardedData("0.0.0.0", 4321, "example.com", 5555), kOpenConnectFailed, ""},
      {"bracketed originator", "forwarded-tcpip", forwardedData("0.0.0.0", 4321, "[::1]", 5555),
       kOpenConnectFailed, ""},
      {"originator port 0", "forwarded-tcpip", forwardedData("0.0.0.0", 4321, "203.0.113.5", 0),
       kOpenConnectFailed, ""},
      {"originator port 65536", "forwarded-tcpip",
       forwardedData("0.0.0.0", 4321, "203.0.113.5", 65536), kOpenConnectFailed, ""},
      {"trailing byte", "forwarded-tcpip", trailing, kOpenConnectFailed, ""},
      {"short data", "forwarded-tcpip", short_data, kOpenConnectFailed, ""},
      {"no data", "forwarded-tcpip", {}, kOpenConnectFailed, ""},
      {"unknown type", "session", {}, kOpenUnknownChannelType, "unknown channel type session"},
      {"unregistered udp type",
       "forwarded-udp@other",
       {},
       kOpenUnknownChannelType,
       "unknown channel type forwarded-udp@other"},
  };
  std::uint32_t sender = 7;
  std::vector<Channel> accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    RawSend(channelOpen(c.type, ++sender, c.extra));
    Settle();
    ASSERT_EQ(received_.size(), 1u);
    if (c.reason == kAccepted) {
      auto confirmation = DecodeChannelOpenConfirmation(received_[0]);
      ASSERT_TRUE(confirmation);
      EXPECT_EQ(confirmation->recipient, sender);
      std::optional<Result<Channel>> channel;
      Spawn([&]() -> awaitable<void> { channel = co_await (*listener)->Accept(); });
      Settle();
      ASSERT_TRUE(channel && channel->has_value());
      EXPECT_EQ((*channel)->type(), "forwarded-tcpip");
      accepted.push_back(std::move(**channel));
      continue;
    }
    auto failure = DecodeChannelOpenFailure(received_[0]);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->recipient, sender);
    EXPECT_EQ(failure->reason, c.reason);
    if (!c.description.empty()) {
      EXPECT_EQ(failure->description, c.description);
    }
    EXPECT_EQ(failure->language, "en");
  }

  // Closing the listener cancels the forward, waits for the reply and ends Accept.
  received_.clear();
  std::optional<Result<void>> closed;
  std::optional<Result<Channel>> accept_after;
  Spawn([&]() -> awaitable<void> { closed = co_await (*listener)->Close(); });
  Settle();
  ASSERT_EQ(received_.size(), 1u);
  auto cancel = DecodeGlobalRequest(received_[0]);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->name, "cancel-tcpip-forward");
  EXPECT_TRUE(cancel->want_reply);
  auto cancelled = DecodeForwardRequest(cancel->data);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->address, "0.0.0.0");
  EXPECT_EQ(cancelled->port, 4321u);
  EXPECT_FALSE(closed);
  RawSend(globalReply(true));
  Spawn([&]() -> awaitable<void> { accept_after = co_await (*listener)->Accept(); });
  RawSend(channelOpen("forwarded-tcpip", 99, forwardedData("0.0.0.0", 4321, "203.0.113.5", 1)));
  Settle();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->has_value());
  ASSERT_TRUE(accept_after);
  EXPECT_FALSE(accept_after->has_value());
  auto failure = DecodeChannelOpenFailure(received_.back());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, kOpenAdministrativelyProhibited);
}

// What a message from the client is, in a word or two, for comparing sequences of messages.
std::string describe(const Bytes& message) {
  if (message.empty()) return "empty";
  switch (message[0]) {
    case kMsgChannelOpenConfirmation:
      return "open confirmation";
    case kMsgChannelOpenFailure: {
      auto failure = DecodeChannelOpenFailure(message);
      return failure ? "open failure " + std::to_string(failure->reason) : "bad open failure";
    }
    case kMsgChannelClose:
      return "close";
    case kMsgGlobalRequest: {
      auto request = DecodeGlobalRequest(message);
      if (!request) return "bad global request";
      auto forward = DecodeForwardRequest(request->data);
      return std::string(request->name) + (request->want_reply ? " with reply " : " ") +
             (forward ? std::string(forward->address) + ":" + std::to_string(forward->port) : "?");
    }
    default:
      return "message " + std::to_string(message[0]);
  }
}

// A ListenRemote whose caller gave up owns no forward: an acceptance that comes later, or
// while the caller is being cancelled, is undone with a cancel request; channels forwarded
// meanwhile are closed, and later offers for the port are refused. The connection lives on.
TEST_F(ConnectionTest, AnAbandonedRemoteListenIsUndone) {
  Bytes port_4321(4);
  PutUint32(port_4321.data(), 4321);
  struct Case {
    std::string name;
    std::uint32_t requested;
    Bytes reply;
    bool accept;
    // A forwarded channel follows the reply at once, and the caller gives up only then.
    bool channel_first;
    std::vector<std::string> answer;  // the client's messages after the reply
    std::uint32_t port;               // where a later forwarded offer is sent
  };
  const std::vector<Case> cases = {
      {"port 0, late acceptance",
       0,
       port_4321,
       true,
       false,
       {"cancel-tcpip-forward 0.0.0.0:4321"},
       4321},
      {"fixed port, late acceptance",
       2222,
       {},
       true,
       false,
       {"cancel-tcpip-forward 0.0.0.0:2222"},
       2222},
      {"late refusal", 0, {}, false, false, {}, 4321},
      {"acceptance and channel before the cancellation",
       0,
       port_4321,
       true,
       true,
       {"open confirmation", "close", "cancel-tcpip-forward 0.0.0.0:4321"},
       4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRaw(Role::kClient);
    received_.clear();
    asio::cancellation_signal give_up;
    std::optional<Result<ForwardListener>> listener;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          listener = co_await client_->ListenRemote("0.0.0.0", c.requested);
        },
        asio::bind_cancellation_slot(give_up.slot(), [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        }));
    Settle();
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(describe(received_[0]),
              "tcpip-forward with reply 0.0.0.0:" + std::to_string(c.requested));
    received_.clear();
    if (c.channel_first) {
      RawSend(globalReply(c.accept, c.reply));
      RawSend(channelOpen("forwarded-tcpip", 7, forwardedData("0.0.0.0", c.port, "192.0.2.1", 1)));
    }
    give_up.emit(asio::cancellation_type::terminal);
    Settle();
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->has_value());
    if (!c.channel_first) {
      EXPECT_TRUE(received_.empty());
      RawSend(globalReply(c.accept, c.reply));
      Settle();
    }
    std::vector<std::string> answer;
    for (const Bytes& message : received_) answer.push_back(describe(message));
    EXPECT_EQ(answer, c.answer);

    received_.clear();
    RawSend(channelOpen("forwarded-tcpip", 8, forwardedData("0.0.0.0", c.port, "192.0.2.1", 2)));
    Settle();
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(describe(received_[0]),
              "open failure " + std::to_string(kOpenAdministrativelyProhibited));
    EXPECT_FALSE(client_->ended());
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// The reply to "tcpip-forward" must be exactly the bound port for a port-0 request.
TEST_F(ConnectionTest, RemoteListenReplies) {
  struct Case {
    std::string name;
    std::uint32_t requested;
    Bytes reply;  // empty vector with `accept` false means a refusal
    bool accept;
    std::optional<std::uint32_t> port;
  };
  const std::vector<Case> cases = {
      {"bound port", 0, {0, 0, 0x1f, 0x90}, true, 8080},
      {"no data", 0, {}, true, std::nullopt},
      {"port and more", 0, {0, 0, 0x1f, 0x90, 0}, true, std::nullopt},
      {"short", 0, {0x1f, 0x90}, true, std::nullopt},
      {"port zero", 0, {0, 0, 0, 0}, true, std::nullopt},
      {"refused", 0, {}, false, std::nullopt},
      {"fixed port, empty reply", 2222, {}, true, 2222},
      {"fixed port, other port", 2222, {0, 0, 0x1f, 0x90}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    MakeRaw(Role::kClient);
    std::optional<Result<ForwardListener>> listener;
    Spawn([&]() -> awaitable<void> {
      listener = co_await client_->ListenRemote("0.0.0.0", c.requested);
    });
    Settle();
    RawSend(globalReply(c.accept, c.reply));
    Settle();
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->has_value(), c.port.has_value());
    if (c.port && listener->has_value()) {
      EXPECT_EQ((*listener)->port(), *c.port);
    }
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// However a listener is let go (its Close(), its destruction, a move assignment over it),
// it goes the same way: a waiting Accept ends, the channels it did not take are closed, and a
// reader held back because the listener held its limit of untaken channels goes on reading.
TEST_F(ConnectionTest, EveryWayOfLettingAListenerGoWakesItsWaiters) {
  enum class Way { kClose, kDestroy, kMoveAssign };
  struct Case {
    std::string name;
    Way way;
    bool full;  // the listener holds its limit of untaken channels, a further offer waits
  };
  const std::vector<Case> cases = {
      {"close, waiting accept", Way::kClose, false},
      {"close, full", Way::kClose, true},
      {"destroy, waiting accept", Way::kDestroy, false},
      {"destroy, full", Way::kDestroy, true},
      {"move assignment, waiting accept", Way::kMoveAssign, false},
      {"move assignment, full", Way::kMoveAssign, true},
  };
  Bytes port(4);
  PutUint32(port.data(), 4321);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRaw(Role::kClient);
    received_.clear();
    std::optional<Result<ForwardListener>> listener;
    Spawn([&]() -> awaitable<void> { listener = co_await client_->ListenRemote("0.0.0.0", 0); });
    Settle();
    RawSend(globalReply(true, port));
    Settle();
    ASSERT_TRUE(listener && listener->has_value());
    received_.clear();

    std::optional<Result<Channel>> accepted;
    const std::uint32_t offers = c.full ? 17 : 0;
    for (std::uint32_t i = 0; i < offers; ++i) {
      RawSend(channelOpen("forwarded-tcpip", 100 + i,
                          forwardedData("0.0.0.0", 4321, "192.0.2.1", 1 + i)));
    }
    if (c.full) {
      Settle();
      ASSERT_EQ(received_.size(), 16u);  // confirmed and queued; the 17th waits
      for (const Bytes& message : received_) EXPECT_EQ(describe(message), "open confirmation");
    } else {
      Spawn([&]() -> awaitable<void> { accepted = co_await (*listener)->Accept(); });
      Settle();
      EXPECT_FALSE(accepted);
    }
    received_.clear();

    std::optional<Result<void>> closed;
    switch (c.way) {
      case Way::kClose:
        Spawn([&]() -> awaitable<void> { closed = co_await (*listener)->Close(); });
        break;
      case Way::kDestroy:
        listener.reset();
        break;
      case Way::kMoveAssign:
        **listener = ForwardListener();
        break;
    }
    Settle();
    std::vector<std::string> answer;
    for (const Bytes& message : received_) answer.push_back(describe(message));
    std::vector<std::string> expected;
    if (c.full) {
      expected.assign(16, "close");
      expected.push_back("open failure " + std::to_string(kOpenAdministrativelyProhibited));
    }
    if (c.way == Way::kClose) {
      // The cancel goes out when the listener is shut, before the held-back offer is read.
      expected.insert(expected.begin() + (c.full ? 16 : 0),
                      "cancel-tcpip-forward with reply 0.0.0.0:4321");
    }
    EXPECT_EQ(answer, expected);
    if (!c.full) {
      EXPECT_TRUE(accepted);
      if (accepted) {
        EXPECT_FALSE(accepted->has_value());
        if (!accepted->has_value()) {
          EXPECT_EQ(accepted->error().message(), "forwarding listener closed");
        }
      }
    }
    EXPECT_FALSE(client_->ended());
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// A coroutine waiting for the connection's end gives up when it is cancelled.
TEST_F(ConnectionTest, ACancelledWaitForTheEndReturns) {
  MakeRaw(Role::kClient);
  asio::cancellation_signal give_up;
  std::optional<Error> end;
  asio::co_spawn(
      io_, [&]() -> awaitable<void> { end = co_await client_->Wait(); },
      asio::bind_cancellation_slot(give_up.slot(), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      }));
  Settle();
  EXPECT_FALSE(end);
  give_up.emit(asio::cancellation_type::terminal);
  Settle();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(client_->ended());
}

// A peer's names (channel types, request names) are at most 64 bytes: a longer one is a
// malformed message that ends the connection, so that no reply of ours quotes more of it.
TEST_F(ConnectionTest, PeersNamesAreBounded) {
  const std::string longest(kMaxNameLength, 'n');
  const std::string longer(kMaxNameLength + 1, 'n');
  auto globalRequest = [](std::string_view name) {
    Bytes out;
    Writer(out).Byte(kMsgGlobalRequest).String(name).Bool(true);
    return out;
  };
  auto channelRequest = [](std::string_view type) {
    Bytes out;
    Writer(out).Byte(kMsgChannelRequest).Uint32(0).String(type).Bool(true);
    return out;
  };
  struct Case {
    std::string name;
    Bytes message;
    std::string answer;  // what the connection sends back, when it lives on
    std::string end;     // why it ends, when it does
  };
  const std::vector<Case> cases = {
      {"unknown channel type of 64 bytes", channelOpen(longest, 7, {}),
       "unknown channel type " + longest, ""},
      {"channel type of 65 bytes", channelOpen(longer, 7, {}), "", "malformed SSH channel open"},
      {"global request name of 64 bytes", globalRequest(longest), "refused", ""},
      {"global request name of 65 bytes", globalRequest(longer), "",
       "malformed SSH global request"},
      {"channel request type of 65 bytes", channelRequest(longer), "",
       "malformed SSH channel message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRaw(Role::kClient);
    received_.clear();
    RawSend(c.message);
    Settle();
    EXPECT_EQ(client_->ended(), !c.end.empty());
    if (c.end.empty()) {
      ASSERT_EQ(received_.size(), 1u);
      if (auto failure = DecodeChannelOpenFailure(received_[0])) {
        EXPECT_EQ(failure->description, c.answer);
      } else {
        EXPECT_EQ(received_[0], Bytes{kMsgRequestFailure});
      }
    } else {
      EXPECT_TRUE(received_.empty());
      std::optional<Error> end;
      Spawn([&]() -> awaitable<void> { end = co_await client_->Wait(); });
      Settle();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->kind(), ErrorKind::kProtocol);
      EXPECT_EQ(end->message(), c.end);
    }
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// The peer's maximum packet size: an offer with less than the floor is refused, a confirmation
// with less ends the connection, and one larger than our transport seals is taken as that.
TEST_F(ConnectionTest, PeersMaximumPacketSizeIsBounded) {
  constexpr std::uint32_t kLargest = kMaxPayload - 9;
  struct Case {
    std::string name;
    bool ours;  // our open and the peer's confirmation, else the peer's offer
    std::uint32_t max_packet;
    bool accepted;
    std::uint32_t used;  // what our writes are split into, once accepted
  };
  const std::vector<Case> cases = {
      {"offer of 1 byte", false, 1, false, 0},
      {"offer under the floor", false, kMinPeerMaxPacket - 1, false, 0},
      {"offer at the floor", false, kMinPeerMaxPacket, true, kMinPeerMaxPacket},
      {"offer of 1 MiB", false, 1u << 20, true, kLargest},
      {"confirmation of 1 byte", true, 1, false, 0},
      {"confirmation at the floor", true, kMinPeerMaxPacket, true, kMinPeerMaxPacket},
      {"confirmation of 1 MiB", true, 1u << 20, true, kLargest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRaw(Role::kClient);
    received_.clear();
    std::optional<Channel> channel;
    std::optional<Result<Channel>> opened;
    if (c.ours) {
      Spawn([&]() -> awaitable<void> { opened = co_await client_->OpenChannel("test@kx"); });
      Settle();
      ASSERT_EQ(received_.size(), 1u);
      auto open = DecodeChannelOpen(received_[0]);
      ASSERT_TRUE(open);
      received_.clear();
      Bytes confirmation;
      Writer(confirmation)
          .Byte(kMsgChannelOpenConfirmation)
          .Uint32(open->sender)
          .Uint32(9)
          .Uint32(1u << 30)
          .Uint32(c.max_packet);
      RawSend(confirmation);
      Settle();
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->has_value(), c.accepted);
      EXPECT_EQ(client_->ended(), !c.accepted);
      if (opened->has_value()) channel.emplace(std::move(**opened));
    } else {
      auto queue = client_->RegisterChannelType("test@kx");
      ASSERT_TRUE(queue);
      RawSend(channelOpen("test@kx", 9, {}, 1u << 30, c.max_packet));
      Settle();
      if (c.accepted) {
        channel = AcceptOffer(*queue);
        EXPECT_TRUE(channel);
      } else {
        ASSERT_EQ(received_.size(), 1u);
        auto failure = DecodeChannelOpenFailure(received_[0]);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, kOpenConnectFailed);
        EXPECT_EQ(failure->description, "maximum packet size too small");
        EXPECT_FALSE(client_->ended());
      }
    }
    if (channel) {
      EXPECT_EQ(channel->peer_max_packet(), c.used);
      received_.clear();
      const Bytes data = pattern(3, 300 << 10);
      IoOutcome wrote;
      WriteAll(*channel, data, wrote);
      Settle();
      EXPECT_TRUE(wrote.done);
      std::size_t largest = 0;
      for (const Bytes& message : received_) {
        if (auto m = DecodeChannelData(message)) largest = std::max(largest, m->data.size());
      }
      EXPECT_EQ(largest, std::min<std::size_t>(c.used, data.size()));
    }
    channel.reset();
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// A refused open reaches the opener with the reason code and the description.
TEST_F(ConnectionTest, OpenChannelRefusals) {
  MakePair();
  auto queue = server_->RegisterChannelType("full@kx");
  ASSERT_TRUE(queue);
  Spawn([&]() -> awaitable<void> {
    for (;;) {
      auto offer = co_await queue->Next();
      if (!offer) co_return;
      EXPECT_TRUE(offer->Reject(kOpenResourceShortage, "too many visitors"));
    }
  });
  struct Case {
    std::string type;
    std::uint32_t reason;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"full@kx", kOpenResourceShortage, "too many visitors"},
      {"nobody@kx", kOpenUnknownChannelType, "unknown channel type nobody@kx"},
      {"forwarded-tcpip", kOpenUnknownChannelType, "unknown channel type forwarded-tcpip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::optional<Result<Channel>> result;
    Spawn([&]() -> awaitable<void> { result = co_await client_->OpenChannel(c.type); });
    Settle();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "channel open refused");
    EXPECT_EQ(result->error().kind(), ErrorKind::kChannelRefused);
    EXPECT_EQ(result->error().peer_code(), c.reason);
    EXPECT_EQ(result->error().peer_words(), c.description);
  }
  EXPECT_FALSE(client_->ended());
}

// A message that breaks the protocol ends the connection, and the handler returns the very
// fault it ended with: the kind kProtocol and our text, as Wait() reports it.
TEST_F(ConnectionTest, ProtocolFaultIsReturnedAsEndedWith) {
  struct Case {
    std::string name;
    Bytes message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"malformed window adjust", Bytes{kMsgChannelWindowAdjust, 0, 0},
       "malformed SSH channel message"},
      {"data for no channel", Bytes{kMsgChannelData, 0, 0, 0, 9, 0, 0, 0, 0},
       "SSH message for an unknown channel"},
      {"unexpected number", Bytes{130}, "unexpected SSH connection message"},
      {"reply to nothing", Bytes{kMsgRequestFailure}, "unexpected SSH global request reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::Pair(io_.get_executor());
    auto core =
        std::make_shared<ConnectionCore>(io_.get_executor(), std::move(a), ConnectionOptions{});
    Result<void> handled = core->OnMessage(c.message);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(handled.error().message(), c.text);
    EXPECT_TRUE(core->ended());
    EXPECT_EQ(core->end_reason(), handled.error());
  }
}

// On an accepted channel: extended data is dropped but counts as read (the window comes back,
// grown even, since nothing of it waits for the reader),
// channel requests that want a reply are refused, others are ignored, and the peer's max
// packet size splits our writes.
TEST_F(ConnectionTest, ExtendedDataAndChannelRequests) {
  MakeRaw(Role::kClient);
  auto queue = client_->RegisterChannelType("udp@kx");
  ASSERT_TRUE(queue);
  RawSend(channelOpen("udp@kx", 5, {}, 1 << 20, 1000));
  std::optional<Channel> channel = AcceptOffer(*queue);
  ASSERT_TRUE(channel);
  auto confirmation = DecodeChannelOpenConfirmation(received_.at(0));
  ASSERT_TRUE(confirmation);
  const std::uint32_t id = confirmation->sender;
  const std::uint32_t half = confirmation->window / 2;
  received_.clear();

  auto data = [&](std::uint8_t number, std::size_t size, std::uint8_t fill) {
    Bytes out;
    Writer w(out);
    w.Byte(number).Uint32(id);
    if (number == kMsgChannelExtendedData) w.Uint32(1);  // SSH_EXTENDED_DATA_STDERR
    w.String(ByteView(Bytes(size, fill)));
    return out;
  };
  // Half a window of extended data: never readable, but the window is topped up at once, by at
  // least as much.
  for (int i = 0; i < 16; ++i) RawSend(data(kMsgChannelExtendedData, half / 16, 0xee));
  RawSend(data(kMsgChannelData, 3, 0x11));
  Bytes request_wanting;
  Writer(request_wanting)
      .Byte(kMsgChannelRequest)
      .Uint32(id)
      .String(std::string_view("x@kx"))
      .Bool(true);
  Bytes request_silent;
  Writer(request_silent)
      .Byte(kMsgChannelRequest)
      .Uint32(id)
      .String(std::string_view("y@kx"))
      .Bool(false);
  RawSend(request_silent);
  RawSend(request_wanting);
  Bytes got;
  IoOutcome read;
  ReadInto(*channel, got, read, 3);
  Settle();
  EXPECT_EQ(got, Bytes(3, 0x11));
  ASSERT_EQ(received_.size(), 2u);
  auto adjust = DecodeChannelWindowAdjust(received_[0]);
  ASSERT_TRUE(adjust);
  EXPECT_EQ(adjust->recipient, 5u);
  EXPECT_GE(adjust->bytes, half);
  auto refusal = DecodeChannelSignal(received_[1]);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->number, kMsgChannelFailure);
  EXPECT_EQ(refusal->recipient, 5u);

  // A write of 2500 bytes goes out as packets of at most the peer's 1000.
  received_.clear();
  Bytes out = pattern(7, 2500);
  IoOutcome wrote;
  WriteAll(*channel, out, wrote);
  Settle();
  EXPECT_TRUE(wrote.done);
  Bytes carried;
  for (const Bytes& message : received_) {
    auto m = DecodeChannelData(message);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->recipient, 5u);
    EXPECT_LE(m->data.size(), 1000u);
    carried.insert(carried.end(), m->data.begin(), m->data.end());
  }
  EXPECT_EQ(received_.size(), 3u);
  EXPECT_EQ(carried, out);

  // More data than the window we advertised is a protocol fault that ends the connection.
  RawSend(data(kMsgChannelData, confirmation->window + adjust->bytes - half - 3 + 1, 0x22));
  std::optional<Error> end;
  Spawn([&]() -> awaitable<void> { end = co_await client_->Wait(); });
  Settle();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message(), "SSH channel window exceeded");
}

// A read that waits is completed by a task of its own, so every packet that arrives before
// that task runs goes into the one read, as far as its buffer takes; what does not fit, and
// an end that came behind the data (EOF, the peer's close, the connection's end), come with
// the reads after it, in order.
TEST_F(ConnectionTest, AWaitingReadTakesEveryPacketThatCameBeforeItCompletes) {
  enum class After { kEof, kClose, kLinkGone };
  const struct {
    const char* name;
    After after;
    std::error_code end;
  } cases[] = {
      {"EOF", After::kEof, asio::error::eof},
      {"close", After::kClose, asio::error::eof},
      {"link gone", After::kLinkGone, asio::error::connection_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    MakeRaw(Role::kClient);
    auto queue = client_->RegisterChannelType("test@kx");
    ASSERT_TRUE(queue);
    RawSend(channelOpen("test@kx", 9, {}));
    std::optional<Channel> channel = AcceptOffer(*queue);
    ASSERT_TRUE(channel);
    auto confirmation = DecodeChannelOpenConfirmation(received_.at(0));
    ASSERT_TRUE(confirmation);
    const std::uint32_t id = confirmation->sender;

    // Each completion of the reader, in order, with what it read.
    std::vector<std::pair<std::error_code, std::string>> reads;
    Spawn([&]() -> awaitable<void> {
      std::array<char, 8> buffer;
      for (;;) {
        auto [ec, n] = co_await channel->async_read_some(
            asio::buffer(buffer), asio::experimental::as_tuple(use_awaitable));
        reads.emplace_back(ec, std::string(buffer.data(), n));
        if (ec) co_return;
      }
    });
    Settle();
    ASSERT_TRUE(reads.empty());

    for (std::string_view piece : {"abc", "defg", "hijkl"}) {
      Bytes message;
      Writer(message).Byte(kMsgChannelData).Uint32(id).String(piece);
      RawSend(message);
    }
    if (c.after == After::kLinkGone) {
      raw_->Close();
    } else {
      Bytes message;
      Writer(message).Byte(c.after == After::kEof ? kMsgChannelEof : kMsgChannelClose).Uint32(id);
      RawSend(message);
    }
    Settle();
    const std::vector<std::pair<std::error_code, std::string>> want = {
        {{}, "abcdefgh"}, {{}, "ijkl"}, {c.end, ""}};
    EXPECT_EQ(reads, want);
    channel.reset();
    client_->Close();
    raw_->Close();
    Settle();
  }
}

// Many channels opened by both ends at once, data both ways through small windows and a
// small transport buffer, every byte checked.
TEST_F(ConnectionTest, ManyChannelsEveryByteChecked) {
  ConnectionOptions small;
  small.windows.initial = 16 << 10;
  small.max_packet = 3000;
  MakePair(small, small, 32 << 10);
  auto at_server = server_->RegisterChannelType("test@kx");
  auto at_client = client_->RegisterChannelType("test@kx");
  ASSERT_TRUE(at_server && at_client);
  constexpr std::size_t kChannels = 40;
  std::size_t finished = 0;
  auto exchange = [&](Connection& opener, OfferQueue& queue, std::size_t stream) {
    std::size_t size = 1000 + stream * 1777;
    Spawn([&, stream, size]() -> awaitable<void> {
      auto channel = co_await opener.OpenChannel("test@kx");
      EXPECT_TRUE(channel);
      if (!channel) co_return;
      Bytes out = pattern(stream, size);
      co_await asio::async_write(*channel, asio::buffer(out), use_awaitable);
      EXPECT_TRUE(channel->ShutdownSend());
      Bytes in(size * 2);
      auto [ec, n] = co_await asio::async_read(*channel, asio::buffer(in),
                                               asio::experimental::as_tuple(use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
      in.resize(n);
      EXPECT_TRUE(in == pattern(stream + 1000, size)) << stream;
      ++finished;
    });
    Spawn([&, size]() -> awaitable<void> {
      auto offer = co_await queue.Next();
      EXPECT_TRUE(offer);
      if (!offer) co_return;
      auto channel = offer->Accept();
      EXPECT_TRUE(channel);
      if (!channel) co_return;
      Bytes in(size * 2);
      auto [ec, n] = co_await asio::async_read(*channel, asio::buffer(in),
                                               asio::experimental::as_tuple(use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
      in.resize(n);
      // Offers are taken in order, but the opener's index is in the data: check by size.
      std::size_t peer_stream = (n - 1000) / 1777;
      EXPECT_TRUE(in == pattern(peer_stream, n));
      Bytes out = pattern(peer_stream + 1000, n);
      co_await asio::async_write(*channel, asio::buffer(out), use_awaitable);
      EXPECT_TRUE(channel->ShutdownSend());
      Bytes rest(1);
      auto [end, m] = co_await channel->async_read_some(
          asio::buffer(rest), asio::experimental::as_tuple(use_awaitable));
      EXPECT_EQ(end, asio::error::eof);
      EXPECT_EQ(m, 0u);
    });
  };
  for (std::size_t i = 0; i < kChannels; ++i) {
    exchange(i % 2 ? *server_ : *client_, i % 2 ? *at_client : *at_server, i);
  }
  Settle();
  EXPECT_EQ(finished, kChannels);
}

// A peer that never answers our CHANNEL_CLOSE would keep every such channel's state alive:
// beyond the limit the connection ends, and an answered close frees its place.
TEST_F(ConnectionTest, ChannelsAwaitingThePeersCloseAreCapped) {
  ConnectionOptions options;
  options.max_closing_channels = 2;
  MakeRaw(Role::kClient, options);
  auto queue = client_->RegisterChannelType("test@kx");
  ASSERT_TRUE(queue);
  std::vector<Channel> channels;
  for (std::uint32_t sender = 0; sender < 4; ++sender) {
    RawSend(channelOpen("test@kx", 100 + sender, {}));
    std::optional<Result<ChannelOffer>> offer;
    Spawn([&]() -> awaitable<void> { offer = co_await queue->Next(); });
    Settle();
    ASSERT_TRUE(offer && offer->has_value());
    auto channel = (*offer)->Accept();
    ASSERT_TRUE(channel);
    channels.push_back(std::move(*channel));
  }
  std::optional<Error> ended;
  Spawn([&]() -> awaitable<void> { ended = co_await client_->Wait(); });

  auto closeAndCheck = [&](std::size_t index) {
    ASSERT_TRUE(channels[index].Close());
    Settle();
    auto close = DecodeChannelSignal(received_.back());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->number, kMsgChannelClose);
    EXPECT_EQ(close->recipient, 100 + index);
  };
  closeAndCheck(0);
  closeAndCheck(1);
  EXPECT_FALSE(ended);
  // The peer answers the first: its place is free again.
  Bytes answer;
  Writer(answer).Byte(kMsgChannelClose).Uint32(0);
  RawSend(answer);
  Settle();
  closeAndCheck(2);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(client_->ended());
  // A third unanswered close is one too many.
  (void)channels[3].Close();  // sent, and the connection ends with it
  Settle();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), ErrorKind::kProtocol);
  EXPECT_EQ(ended->message(), "SSH peer leaves too many channels unclosed");
}

// A peer link that the test reads only when it chooses: messages of the connection under
// test wait in the link meanwhile, as on a peer that stops reading.
class StalledPeerTest : public ConnectionTest {
 protected:
  // A client connection whose peer is `raw_`, which nobody reads until Drain().
  void MakeStalled(std::size_t high_water) {
    auto [ours, peer] = MemoryLink::Pair(io_.get_executor(), high_water);
    client_link_ = ours.get();
    raw_ = std::move(peer);
    client_.emplace(io_.get_executor(), std::move(ours), ConnectionOptions{});
  }

  // Channels opened by the peer, with windows that never limit and packets of `max_packet`,
  // as local channel ids 0, 1, ... and peer ids 1000, 1001, ...
  std::vector<Channel> OpenFromPeer(std::size_t count, std::uint32_t max_packet) {
    auto queue = client_->RegisterChannelType("test@kx");
    EXPECT_TRUE(queue);
    std::vector<Channel> channels;
    for (std::size_t i = 0; i < count && queue; ++i) {
      RawSend(channelOpen("test@kx", static_cast<std::uint32_t>(1000 + i), {}, 0xffffffffu,
                          max_packet));
      std::optional<Result<ChannelOffer>> offer;
      Spawn([&]() -> awaitable<void> { offer = co_await queue->Next(); });
      Settle();
      EXPECT_TRUE(offer && offer->has_value());
      if (!offer || !offer->has_value()) break;
      auto channel = (*offer)->Accept();
      EXPECT_TRUE(channel);
      if (channel) channels.push_back(std::move(*channel));
    }
    if (queue) queue_.emplace(std::move(*queue));
    return channels;
  }

  // Reads everything the connection sent, now and later, noting the most the link held.
  void Drain() {
    Spawn([this]() -> awaitable<void> {
      for (;;) {
        most_queued_ = std::max(most_queued_, client_link_->queued());
        Result<ByteView> message = co_await raw_->Receive();
        if (!message) co_return;
        received_.emplace_back(message->begin(), message->end());
      }
    });
  }

  // The data the peer received per peer channel id, in order, and where a CHANNEL_CLOSE came.
  struct PerChannel {
    Bytes data;
    std::size_t data_messages = 0;
    bool closed = false;
    bool data_after_close = false;
  };
  std::map<std::uint32_t, PerChannel> Received() const {
    std::map<std::uint32_t, PerChannel> out;
    for (const Bytes& message : received_) {
      if (message[0] == kMsgChannelData) {
        auto m = DecodeChannelData(message);
        EXPECT_TRUE(m);
        if (!m) continue;
        PerChannel& c = out[m->recipient];
        if (c.closed) c.data_after_close = true;
        c.data.insert(c.data.end(), m->data.begin(), m->data.end());
        ++c.data_messages;
      } else if (message[0] == kMsgChannelClose) {
        out[GetUint32(message.data() + 1)].closed = true;
      }
    }
    return out;
  }

  std::optional<OfferQueue> queue_;
  std::size_t most_queued_ = 0;
};

// 50 channels have data for a peer that stops reading. Their writers wait at the link's mark
// (the link holds at most the mark and one write beyond it), and once the peer reads again
// they are served in turn: every channel moves while the others do, and every byte arrives
// once and in order.
TEST_F(StalledPeerTest, ManyWritersWaitAtTheMarkAndResumeInTurn) {
  constexpr std::size_t kChannels = 50;
  constexpr std::size_t kWrite = 16 << 10;                   // bytes per write
  constexpr std::size_t kWrites = 8;                         // writes per channel
  constexpr std::size_t kHighWater = 64 << 10;               // bytes
  constexpr std::size_t kBound = kHighWater + kWrite + 256;  // the mark, one write, headers
  MakeStalled(kHighWater);
  std::vector<Channel> channels = OpenFromPeer(kChannels, 4096);
  ASSERT_EQ(channels.size(), kChannels);

  std::vector<Bytes> sent(kChannels);
  std::vector<std::size_t> written(kChannels, 0);
  std::vector<std::error_code> errors(kChannels);
  std::size_t finished = 0;
  std::optional<std::size_t> least_when_first_finished;
  for (std::size_t i = 0; i < kChannels; ++i) {
    sent[i] = pattern(i, kWrite * kWrites);
    Spawn([&, i]() -> awaitable<void> {
      while (written[i] < sent[i].size()) {
        const std::size_t n = std::min(kWrite, sent[i].size() - written[i]);
        auto [ec, done] =
            co_await channels[i].async_write_some(asio::buffer(sent[i].data() + written[i], n),
                                                  asio::experimental::as_tuple(use_awaitable));
        written[i] += done;
        if (ec) {
          errors[i] = ec;
          break;
        }
      }
      if (finished++ == 0) {
        least_when_first_finished = *std::min_element(written.begin(), written.end());
      }
    });
  }
  Settle();
  // The peer reads nothing: writers wait, and the link holds no more than the bound.
  EXPECT_EQ(finished, 0u);
  EXPECT_LE(client_link_->queued(), kBound);
  std::size_t accepted = 0;
  for (std::size_t n : written) accepted += n;
  EXPECT_LE(accepted, client_link_->queued());

  Drain();
  Settle();
  EXPECT_EQ(finished, kChannels);
  EXPECT_LE(most_queued_, kBound);
  // Served in turn: when the first channel is done, every other has moved most of its data.
  ASSERT_TRUE(least_when_first_finished);
  EXPECT_GE(*least_when_first_finished, kWrite * (kWrites - 2));
  auto got = Received();
  for (std::size_t i = 0; i < kChannels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errors[i]);
    EXPECT_EQ(written[i], sent[i].size());
    EXPECT_TRUE(got[static_cast<std::uint32_t>(1000 + i)].data == sent[i]);
  }
}

// A write that waits for room and is then given up, by closing its channel or by cancelling
// the write, fails with operation_aborted and sends nothing; what the channel wrote before
// still goes out ahead of its CHANNEL_CLOSE, nothing follows that close, and the other channel
// waiting beside it is not held up.
TEST_F(StalledPeerTest, AWaitingWriteGivenUpSendsNothing) {
  enum class GiveUp { kClose, kCancel };
  for (GiveUp give_up : {GiveUp::kClose, GiveUp::kCancel}) {
    SCOPED_TRACE(give_up == GiveUp::kClose ? "close" : "cancel");
    constexpr std::size_t kHighWater = 8 << 10;  // bytes
    MakeStalled(kHighWater);
    std::vector<Channel> channels = OpenFromPeer(2, 4096);
    ASSERT_EQ(channels.size(), 2u);
    Channel& leaving = channels[0];
    Channel& staying = channels[1];
    const Bytes first = pattern(1, kHighWater);  // fills the link up to its mark
    const Bytes waiting = pattern(2, 4000);
    const Bytes later = pattern(3, 3000);
    const Bytes other = pattern(4, 5000);
    std::vector<IoOutcome> outcomes(4);
    asio::cancellation_signal cancel;
    auto write = [&](Channel& channel, const Bytes& data, IoOutcome& outcome,
                     asio::cancellation_slot slot = {}) {
      Spawn([&channel, &data, &outcome, slot]() -> awaitable<void> {
        auto [ec, n] = co_await channel.async_write_some(
            asio::buffer(data),
            asio::bind_cancellation_slot(slot, asio::experimental::as_tuple(use_awaitable)));
        outcome = {true, ec, n};
      });
    };
    write(leaving, first, outcomes[0]);
    Settle();
    ASSERT_TRUE(outcomes[0].done);  // there was room: done at once
    EXPECT_EQ(outcomes[0].bytes, first.size());
    write(leaving, waiting, outcomes[1], cancel.slot());
    write(staying, other, outcomes[2]);
    Settle();
    EXPECT_FALSE(outcomes[1].done);  // both wait for room
    EXPECT_FALSE(outcomes[2].done);

    if (give_up == GiveUp::kClose) {
      EXPECT_TRUE(leaving.Close());
    } else {
      cancel.emit(asio::cancellation_type::terminal);
    }
    Settle();
    ASSERT_TRUE(outcomes[1].done);
    EXPECT_EQ(outcomes[1].ec, asio::error::operation_aborted);
    EXPECT_EQ(outcomes[1].bytes, 0u);
    if (give_up == GiveUp::kCancel) write(leaving, later, outcomes[3]);  // the channel goes on

    Drain();
    Settle();
    EXPECT_TRUE(outcomes[2].done);
    EXPECT_FALSE(outcomes[2].ec);
    auto got = Received();
    const PerChannel& left = got[1000];
    Bytes expected = first;
    if (give_up == GiveUp::kCancel) {
      EXPECT_TRUE(outcomes[3].done);
      EXPECT_FALSE(outcomes[3].ec);
      expected.insert(expected.end(), later.begin(), later.end());
    }
    EXPECT_TRUE(left.data == expected);
    EXPECT_EQ(left.closed, give_up == GiveUp::kClose);
    EXPECT_FALSE(left.data_after_close);
    EXPECT_TRUE(got[1001].data == other);
    client_->Close();
    raw_->Close();
    Settle();
    received_.clear();
    most_queued_ = 0;
    queue_.reset();
  }
}

}  // namespace

}  // namespace kx::ssh
