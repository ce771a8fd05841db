/*
 * Checks how a background child's startup report is written, read and sent, and how the child's
 * log path and environment are built. The reading cases pass text through ScriptedReader, an
 * in-memory stream, into ReadStartupReport and compare the resulting StartupMessage. The encoding
 * test goes the other way and ends with a round trip through DecodeStartupLine. The other tests
 * compare returned values directly or play a sequence of events into a StartupReporter whose
 * callbacks record what it does.
 */
#include "cli/background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/append.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/async.h"

namespace kx::cli {
namespace {

/// A stream that hands out `data` at most `chunk` bytes per read, then fails with `end`.
class ScriptedReader {
 public:
  using executor_type = asio::any_io_executor;
  ScriptedReader(asio::any_io_executor executor, std::string data, std::size_t chunk,
                 std::error_code end)
      : executor_(std::move(executor)), data_(std::move(data)), chunk_(chunk), end_(end) {}

  executor_type get_executor() const { return executor_; }

  template <class Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    // With a deferred completion token this lambda runs only when the operation is started, so it
    // takes the buffer as an argument and the reader behind the captured pointer must still exist
    // then.
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          // The subtraction cannot wrap, because position_ grows by no more than what is left.
          // With a roomy buffer, 10 bytes of data and a chunk of 7 come out as reads of 7, 3 and 0
          // bytes.
          const std::size_t size = std::min({buffer.size(), chunk_, data_.size() - position_});
          std::copy_n(data_.data() + position_, size, static_cast<char*>(buffer.data()));
          position_ += size;
          // The end code comes only with zero bytes, so the last data is delivered without an
          // error and the read after it reports the end.
          const std::error_code error = size == 0 ? end_ : std::error_code();
          // Posting keeps the handler from running inside the initiating call, as Asio requires;
          // append binds both results so that the handler can be queued as a call without
          // arguments.
          asio::post(executor_, asio::experimental::append(std::move(handler), error, size));
        },
        token, buffer);
  }

 private:
  asio::any_io_executor executor_;
  std::string data_;
  std::size_t chunk_;
  std::error_code end_;
  std::size_t position_ = 0;
};

StartupMessage readScripted(const std::string& data, std::size_t chunk, std::error_code end) {
  asio::io_context io;
  ScriptedReader reader(io.get_executor(), data, chunk, end);
  // The reader posts its completions to the same io that RunToEnd drives, and as a local it
  // outlives the coroutine that reads from it.
  return kx::testing::RunToEnd(io, ReadStartupReport(reader));
}

// `json` padded with blanks after the value to `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  // `size` must be at least the length of `json`, or the unsigned subtraction wraps. The 28 bytes
  // of the success object padded to 65535 get 65507 blanks.
  return json + std::string(size - json.size(), ' ');
}

TEST(ReadStartupReport, LinesOfTheReport) {
  const std::string success = R"({"address":"tcp://a.test:1"})";
  const StartupMessage address{.Address = "tcp://a.test:1", .Error = {}};
  struct Case {
    std::string name;
    std::string data;
    StartupMessage expected;
    std::error_code end = asio::error::eof;
  };
  // A line that cannot be used is expected as an empty message, not as an error. End of file may
  // stand in for the line feed, but another stream error discards even a complete object. The size
  // cases fix the limit at 65535 bytes before the line feed, trailing blanks included; one byte
  // more empties the message.
  const std::vector<Case> cases = {
      {"success", success + "\n", address},
      {"empty object", "{}\n", {}},
      {"both members",
       R"({"address":"tcp://a.test:1","error":"late"})"
       "\n",
       {.Address = "tcp://a.test:1", .Error = "late"}},
      {"failure",
       R"({"error":"refused"})"
       "\n",
       {.Address = {}, .Error = "refused"}},
      {"names in capitals",
       R"({"Address":"tcp://a.test:1","ERROR":"e"})"
       "\n",
       {.Address = "tcp://a.test:1", .Error = "e"}},
      {"other members ignored",
       R"({"port":5,"address":"tcp://a.test:1"})"
       "\n",
       address},
      {"null leaves a field empty",
       R"({"address":null,"error":"e"})"
       "\n",
       {.Address = {}, .Error = "e"}},
      {"blanks around the value", " \t" + success + " \n", address},
      {"text after the object", success + " x\n", {}},
      {"two values",
       success + R"({"error":"e"})"
                 "\n",
       {}},
      {"not a string",
       R"({"address":42})"
       "\n",
       {}},
      {"not json", "connected\n", {}},
      {"not an object", "\"tcp://a.test:1\"\n", {}},
      {"carriage return and line feed", success + "\r\n", address},
      {"no line feed before the end", success, address},
      {"nothing before the end", "", {}},
      {"only the first line",
       success + "\n" +
           R"({"error":"second"})"
           "\n",
       address},
      {"stream fails before the line feed", success, {}, asio::error::connection_reset},
      {"65535 bytes", padded(success, 65535) + "\n", address},
      {"65536 bytes", padded(success, 65536) + "\n", {}},
      {"65535 bytes and the end", padded(success, 65535), address},
      {"65536 bytes and the end", padded(success, 65536), {}},
  };
  for (const Case& c : cases) {
    // The first chunk is larger than any input here, so it never limits a read; the second splits
    // nearly every line over several reads, which must not change the outcome.
    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(readScripted(c.data, chunk, c.end), c.expected);
    }
  }
}

TEST(StartupReport, EncodesOnlyNonEmptyMembersAsOneLine) {
  EXPECT_EQ(EncodeStartupReport({.Address = "tcp://a.test:1", .Error = {}}),
            "{\"address\":\"tcp://a.test:1\"}\n");
  EXPECT_EQ(EncodeStartupReport({.Address = {}, .Error = "bad \"code\""}),
            "{\"error\":\"bad \\\"code\\\"\"}\n");
  EXPECT_EQ(EncodeStartupReport({}), "{}\n");
  // Bytes that are not UTF-8 still give a line that the reader decodes.
  const std::string line = EncodeStartupReport({.Address = {}, .Error = "bad \xff byte"});
  // The decoder is given the line without its line feed, so this makes sure that the byte cut off
  // below really is one.
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_FALSE(DecodeStartupLine(line.substr(0, line.size() - 1)).Error.empty());
}

TEST(DefaultLogPath, NamesTheFileByItsUtcTimeStamp) {
  using namespace std::chrono;
  struct Case {
    sys_days day;
    nanoseconds time;
    std::string name;
  };
  // The fraction is padded to nine digits: 123456 nanoseconds become 000123456. With every field
  // at a fixed width, these names sort in time order.
  const std::vector<Case> cases = {
      {2024y / March / 5, hours(7) + minutes(8) + seconds(9) + nanoseconds(123456),
       "kx-20240305-070809.000123456.log"},
      {2026y / December / 14, hours(0), "kx-20261214-000000.000000000.log"},
      {1999y / December / 31, hours(23) + minutes(59) + seconds(59) + nanoseconds(999999999),
       "kx-19991231-235959.999999999.log"},
  };
  for (const Case& c : cases) {
    const auto now = time_point_cast<system_clock::duration>(c.day + c.time);
    // The directory and the name are joined with the platform's own separator.
    EXPECT_EQ(DefaultLogPath("/tmp/zelvarin-tunnel", now),
              (std::filesystem::path("/tmp/zelvarin-tunnel") / c.name).string());
  }
}

TEST(ChildEnvironment, DropsTheThreeNamesInAnyCaseThenAppendsThem) {
  const std::vector<std::string> entries = {
      "PATH=/bin",
      "kx_code=user-lower",
      "KX_CODE=user",
      "Kx_Background_Log=/x",
      "KX_BACKGROUND_CHILD=0",
      "KX_CODE",
      "KX_CODEX=kept",
      "=C:=C:\\",
  };
  // Whole names are compared, so KX_CODEX stays while KX_CODE goes, even without an equals sign.
  // Kept entries hold their order and the three new ones follow, leaving one entry for each name.
  EXPECT_EQ(ChildEnvironment(entries, "", "/tmp/kx.log"),
            (std::vector<std::string>{"PATH=/bin", "KX_CODEX=kept", "=C:=C:\\", "KX_CODE=",
                                      "KX_BACKGROUND_LOG=/tmp/kx.log", "KX_BACKGROUND_CHILD=1"}));
}

TEST(StartupReporter, ReportsAtMostOnceAndNeverBothForms) {
  using Step = std::variant<std::string, Result<void>>;  // OnReady's address, or OnExit's result
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    int closes;
  };
  const std::string success = "{\"address\":\"tcp://a.test:1\"}\n";
  // Only the first event counts: a second address or a later failure adds neither a line nor a
  // close. A failure before readiness writes its line without calling the close callback, and an
  // exit without an error writes nothing.
  const std::vector<Case> cases = {
      {"ready", {std::string("tcp://a.test:1")}, {success}, 1},
      {"ready twice, then a failure",
       {std::string("tcp://a.test:1"), std::string("tcp://b.test:2"), Result<void>(Fail("lost"))},
       {success},
       1},
      {"failure before ready", {Result<void>(Fail("refused"))}, {"{\"error\":\"refused\"}\n"}, 0},
      {"no error before ready", {Result<void>()}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    int closes = 0;
    // Each case needs a new reporter, since it remembers that it has reported. The two locals its
    // callbacks refer to are declared first and so outlive it.
    StartupReporter reporter(
        [&lines](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        [&closes] { ++closes; });
    for (const Step& step : c.steps) {
      if (const auto* address = std::get_if<std::string>(&step)) {
        reporter.OnReady(*address);
      } else {
        reporter.OnExit(std::get<Result<void>>(step));
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(closes, c.closes);
  }
}

}  // namespace
}  // namespace kx::cli
