/*
 * Exercises the reading and writing of datagrams that travel over a byte stream behind a two-byte,
 * big-endian length. ScriptedReader and ChunkWriter play the two ends of the stream in memory:
 * they cut transfers into pieces, inject an error at a chosen position and count what they were
 * asked for. The table tests build a fresh io_context and stream for a case, drive the coroutine
 * with RunToEnd and compare result, bytes and call counts. A round trip feeds what the writer took
 * into a reader.
 */
#include "tunnel/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/append.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <optional>
#include <variant>

#include "tests/support/async.h"

namespace kx::tunnel {
namespace {

/// A source that hands out `data` at most `chunk` bytes per read, then fails with `end`.
/// With `end_with_last` the final bytes arrive together with `end`.
class ScriptedReader {
 public:
  using executor_type = asio::any_io_executor;
  ScriptedReader(asio::any_io_executor ex, Bytes data, std::size_t chunk, std::error_code end,
                 bool end_with_last)
      : ex_(std::move(ex)),
        data_(std::move(data)),
        chunk_(chunk),
        end_(end),
        end_with_last_(end_with_last) {}

  executor_type get_executor() const { return ex_; }

  template <class Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    // The buffer is an initiation argument, so it is kept with an operation whose start the token
    // defers. Only `this` is captured, so the reader must stay in place while a read is
    // outstanding.
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          ++reads_;
          std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
          std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                      static_cast<std::uint8_t*>(buffer.data()));
          pos_ += n;
          std::error_code ec;
          // Without end_with_last_ the read that empties data_ still succeeds, and the end error
          // comes with the next read, which finds n == 0. With it, the last bytes and the error
          // share one completion, so a caller that looks at the error first would lose those
          // bytes.
          if (pos_ == data_.size() && (n == 0 || end_with_last_)) ec = end_;
          // Posting keeps the handler from running inside the call that started the read, as asio
          // requires; append binds ec and n to match the declared signature.
          asio::post(asio::experimental::append(std::move(handler), ec, n));
        },
        token, buffer);
  }

  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }

 private:
  asio::any_io_executor ex_;
  Bytes data_;
  std::size_t chunk_;
  std::error_code end_;
  bool end_with_last_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

/// A sink that takes at most `chunk` bytes per write (0: takes nothing, reports no error) and
/// fails with `fail` once `fail_after` bytes are in.
class ChunkWriter {
 public:
  using executor_type = asio::any_io_executor;
  ChunkWriter(asio::any_io_executor ex, std::size_t chunk, std::size_t fail_after,
              std::error_code fail)
      : ex_(std::move(ex)), chunk_(chunk), fail_after_(fail_after), fail_(fail) {}

  executor_type get_executor() const { return ex_; }

  template <class Token>
  auto async_write_some(asio::const_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          ++writes_;
          std::error_code ec;
          std::size_t n = std::min(buffer.size(), chunk_);
          // The limit strikes in the write that reaches it, not in the one after. With chunk 3 and
          // fail_after 5 the first write takes 3 bytes; the second would make 6, so it is cut to 5
          // - 3 = 2 and carries the error. The stored size never passes fail_after_, so the
          // subtraction cannot wrap.
          if (written_.size() + n >= fail_after_) {
            n = fail_after_ - written_.size();
            ec = fail_;
          }
          auto* p = static_cast<const std::uint8_t*>(buffer.data());
          written_.insert(written_.end(), p, p + n);
          asio::post(asio::experimental::append(std::move(handler), ec, n));
        },
        token, buffer);
  }

  const Bytes& written() const { return written_; }
  int writes() const { return writes_; }

 private:
  asio::any_io_executor ex_;
  std::size_t chunk_;
  std::size_t fail_after_;
  std::error_code fail_;
  Bytes written_;
  int writes_ = 0;
};

using kx::testing::RunToEnd;

using Outcome = std::variant<Bytes, std::error_code>;

std::error_code eof() { return asio::error::eof; }
std::error_code unexpectedEof() { return DatagramError::kUnexpectedEof; }
std::error_code tooLarge() { return DatagramError::kTooLarge; }
std::error_code reset() { return asio::error::connection_reset; }

TEST(ReadDatagram, FramesAndEndsOfStream) {
  Bytes ten(10, 0x5a);
  Bytes frame10 = {0x00, 0x0a};
  frame10.insert(frame10.end(), ten.begin(), ten.end());
  Bytes frame11 = {0x00, 0x0b};
  frame11.insert(frame11.end(), 11, 0x5a);
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t chunk;
    std::size_t buffer;
    std::error_code end;
    bool end_with_last;
    std::vector<Outcome> outcomes;  // one per ReadDatagram call, in order
    std::size_t consumed;
    int reads;  // -1: not checked
  };
  // A stream that ends before the header or before the first payload byte gives plain eof; once
  // part of either is in, the same end becomes kUnexpectedEof. A reset comes through unchanged at
  // each position. The frame that is too long is refused after its 2 header bytes, with the
  // payload left unread. The 64-byte chunk still takes 2 reads, one of 2 bytes and one of 3,
  // because the header is read without asking for more.
  const Case cases[] = {
      {"empty stream", {}, 1, 10, eof(), false, {eof()}, 0, -1},
      {"one header byte", {0x00}, 1, 10, eof(), false, {unexpectedEof()}, 1, -1},
      {"header only", {0x00, 0x05}, 1, 10, eof(), false, {eof()}, 2, -1},
      {"three of five payload bytes",
       {0x00, 0x05, 1, 2, 3},
       1,
       10,
       eof(),
       false,
       {unexpectedEof()},
       5,
       -1},
      {"frame as long as the buffer", frame10, 1, 10, eof(), false, {ten, eof()}, 12, -1},
      {"frame longer than the buffer", frame11, 1, 10, eof(), false, {tooLarge()}, 2, -1},
      {"empty frame then a frame",
       {0x00, 0x00, 0x00, 0x01, 0x78},
       1,
       10,
       eof(),
       false,
       {Bytes{}, Bytes{0x78}, eof()},
       5,
       -1},
      {"seven bytes in seven reads",
       {0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
       1,
       5,
       eof(),
       false,
       {Bytes{'h', 'e', 'l', 'l', 'o'}},
       7,
       7},
      {"whole frame in one read",
       {0x00, 0x03, 'a', 'b', 'c'},
       64,
       5,
       eof(),
       false,
       {Bytes{'a', 'b', 'c'}},
       5,
       2},
      {"reset before the header", {}, 1, 10, reset(), false, {reset()}, 0, -1},
      {"reset inside the header", {0x00}, 1, 10, reset(), false, {reset()}, 1, -1},
      {"reset before the payload", {0x00, 0x02}, 1, 10, reset(), false, {reset()}, 2, -1},
      {"reset inside the payload", {0x00, 0x02, 0x01}, 1, 10, reset(), false, {reset()}, 3, -1},
      {"last bytes arrive with the end",
       {0x00, 0x02, 0x01, 0x02},
       1,
       10,
       eof(),
       true,
       {Bytes{0x01, 0x02}},
       4,
       -1},
      {"last bytes arrive with a reset",
       {0x00, 0x01, 0x07},
       3,
       10,
       reset(),
       true,
       {Bytes{0x07}},
       3,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedReader reader(io.get_executor(), c.stream, c.chunk, c.end, c.end_with_last);
    Bytes buffer(c.buffer);
    for (const auto& want : c.outcomes) {
      // An io_context that has run out of work stays stopped, and a later run would return at once
      // without this restart.
      io.restart();
      auto got = RunToEnd(io, ReadDatagram(reader, buffer));
      if (const auto* bytes = std::get_if<Bytes>(&want)) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(Bytes(got->begin(), got->end()), *bytes);
        if (!got->empty()) {
          EXPECT_EQ(got->data(), buffer.data());  // a view, not a copy
        }
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), std::get<std::error_code>(want)) << got.error().message();
      }
    }
    EXPECT_EQ(reader.consumed(), c.consumed);
    if (c.reads >= 0) {
      EXPECT_EQ(reader.reads(), c.reads);
    }
  }
}

TEST(WriteDatagram, OneFramePerPayload) {
  constexpr std::size_t kAll = SIZE_MAX;
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t chunk;
    std::size_t fail_after;
    std::error_code fail;
    std::error_code want;
    std::size_t written;  // bytes that reached the sink
    int writes;
  };
  // Expected counts include the 2 header bytes: a payload of 10 makes 12, hence 4 writes of 3. The
  // added 2 in the long row rounds the division up: 65507 + 2 = 65509 bytes need 65511 / 3 = 21837
  // writes. An oversized payload is refused before the first write, and a writer that takes 0
  // bytes without an error ends in kShortWrite after one try instead of looping.
  const Case cases[] = {
      {"empty payload", 0, kAll, kAll, {}, {}, 2, 1},
      {"largest payload in one write", kMaxDatagram, kAll, kAll, {}, {}, kMaxDatagram + 2, 1},
      {"one byte too many", kMaxDatagram + 1, kAll, kAll, {}, tooLarge(), 0, 0},
      {"three bytes per write", 10, 3, kAll, {}, {}, 12, 4},
      {"largest payload three bytes per write",
       kMaxDatagram,
       3,
       kAll,
       {},
       {},
       kMaxDatagram + 2,
       (kMaxDatagram + 2 + 2) / 3},
      {"writer takes nothing", 10, 0, kAll, {}, DatagramError::kShortWrite, 0, 1},
      {"writer fails after a partial write", 10, 3, 5, reset(), reset(), 5, 2},
      {"writer fails at once", 10, 3, 0, reset(), reset(), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ChunkWriter writer(io.get_executor(), c.chunk, c.fail_after, c.fail);
    Bytes payload(c.payload);
    // A pattern that changes from byte to byte shows a piece written twice or out of place; the
    // cast keeps the low 8 bits, so index 9 gives 279 - 256 = 23.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    std::error_code got = RunToEnd(io, WriteDatagram(writer, payload));
    EXPECT_EQ(got, c.want) << got.message();
    EXPECT_EQ(writer.written().size(), c.written);
    EXPECT_EQ(writer.writes(), c.writes);
    if (!c.want) {
      const Bytes& w = writer.written();
      ASSERT_GE(w.size(), 2u);
      EXPECT_EQ((std::size_t{w[0]} << 8) | w[1], c.payload);
      // The form with four iterators also compares lengths, so missing or trailing bytes fail too.
      EXPECT_TRUE(std::equal(w.begin() + 2, w.end(), payload.begin(), payload.end()));
    }
  }
}

// 0xffe3 is 255 * 256 + 227 = 65507. Writing in pieces of 3 and reading in pieces of at most 1000
// makes the cuts fall differently on the two sides, and the empty frame behind the large one shows
// that reading stops exactly at the frame's end.
TEST(WriteDatagram, LargestHeaderIsFFE3AndFramesReadBack) {
  asio::io_context io;
  ChunkWriter writer(io.get_executor(), 3, SIZE_MAX, {});
  Bytes big(kMaxDatagram, 0xab);
  ASSERT_FALSE(RunToEnd(io, WriteDatagram(writer, big)));
  io.restart();
  ASSERT_FALSE(RunToEnd(io, WriteDatagram(writer, Bytes{})));
  ASSERT_EQ(writer.written()[0], 0xff);
  ASSERT_EQ(writer.written()[1], 0xe3);

  ScriptedReader reader(io.get_executor(), writer.written(), 1000, eof(), false);
  Bytes buffer(kMaxDatagram);
  io.restart();
  auto first = RunToEnd(io, ReadDatagram(reader, buffer));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Bytes(first->begin(), first->end()), big);
  io.restart();
  auto second = RunToEnd(io, ReadDatagram(reader, buffer));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
}

// The last check keeps a stream cut inside a frame distinguishable from an ordinary end of stream.
TEST(DatagramError, MessagesAreTheFixedPhrases) {
  EXPECT_EQ(std::error_code(DatagramError::kUnexpectedEof).message(), "unexpected end of stream");
  EXPECT_EQ(std::error_code(DatagramError::kTooLarge).message(), "datagram too large");
  EXPECT_EQ(std::error_code(DatagramError::kShortWrite).message(), "short write");
  EXPECT_NE(std::error_code(DatagramError::kUnexpectedEof), std::error_code(asio::error::eof));
}

}  // namespace
}  // namespace kx::tunnel
