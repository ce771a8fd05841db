/*
 * Checks Quote and FlagSet mostly through tables of cases. The parsing tests hand FlagSet
 * callbacks that collect the error text or count usage calls, so they can check what the user
 * would see beside the returned result. Table rows each get a fresh FlagSet, which keeps values
 * set by one row out of the next. Together the tests fix the argument syntax, the help request,
 * the program's own wording, function flags and the stop rule of ParseLeading.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintables) {
  // Most expected texts are raw literals, so their backslashes are the very characters Quote
  // writes. The row with accented text and an emoji uses an ordinary literal, because its expected
  // bytes have to be real UTF-8. The row that starts with a zero byte passes its length of 4,
  // since a string built from the bare pointer would end at that byte and be empty.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"a b~", R"("a b~")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},  // C1, no-break space, soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", R"("\u200b\u2028\ufeff")"},  // format and separators
      {"\xEF\xBF\xBF\xEE\x80\x80", R"("\uffff\ue000")"},  // noncharacter, private use
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBD",
       R"("\U000e0001\U0010fffd")"},                    // tag, plane 16 private use
      {"\xFF\xC3(\xC0\xAF", R"("\xff\xc3(\xc0\xaf")"},  // invalid and overlong bytes
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},            // a surrogate is not UTF-8
      {"\xE2\x82", R"("\xe2\x82")"},                    // truncated sequence
  };
  for (const QuoteCase& c : cases) {
    // A failure prints the expected quoted form, which stays readable where the raw input holds
    // control or invalid bytes.
    EXPECT_EQ(Quote(c.text), c.quoted) << "input bytes: " << c.quoted;
  }
}

// The outcome of one parse with the flags the program registers.
struct ParseCase {
  std::vector<std::string> args{};
  std::string error{};  // empty when the parse succeeds
  std::vector<std::string> positional{};
  // The defaults of server, code, background and log repeat those registered in the test below, so
  // a row that leaves a field out asserts that the flag kept its default. Change both places
  // together.
  std::string server = "default-server";
  std::string code = "default-code";
  bool background = false;
  std::string log{};
};

TEST(FlagSetTest, FollowsTheCommandLineSyntax) {
  // A row with an error is checked only for the failure; its positional arguments and flag values
  // are not compared. Among the successes, "-code -- x" shows that a string flag takes "--" as its
  // value, so the flags do not end there and x is left as the positional argument. "--background
  // false" shows the opposite for booleans: the flag becomes true and "false" stays positional.
  const std::vector<ParseCase> cases = {
      {.args = {}, .positional = {}},
      {.args = {"tcp", "x:1"}, .positional = {"tcp", "x:1"}},
      // One or two dashes, "=" or the next argument.
      {.args = {"-server", "s1", "--code=c1", "tcp", "x:1"},
       .positional = {"tcp", "x:1"},
       .server = "s1",
       .code = "c1"},
      {.args = {"--server=a=b", "-code", "c"}, .positional = {}, .server = "a=b", .code = "c"},
      // A string flag takes the next argument whatever it looks like.
      {.args = {"--code", "--background", "p"}, .positional = {"p"}, .code = "--background"},
      {.args = {"-code", "", "p"}, .positional = {"p"}, .code = ""},
      {.args = {"-code=", "p"}, .positional = {"p"}, .code = ""},
      {.args = {"--log", "-", "p"}, .positional = {"p"}, .log = "-"},
      // Booleans: the name alone or "=" with one of the two lists, never the next argument.
      {.args = {"--background", "false"}, .positional = {"false"}, .background = true},
      {.args = {"-background=T", "-background=False"}, .positional = {}, .background = false},
      {.args = {"-background=0", "--background=TRUE"}, .positional = {}, .background = true},
      {.args = {"--background=t"}, .positional = {}, .background = true},
      // Last value wins.
      {.args = {"-code", "one", "--code=two"}, .positional = {}, .code = "two"},
      // Flags end at the first non-dash argument, at a lone "-", or at "--" (dropped).
      {.args = {"tcp", "--code", "c"}, .positional = {"tcp", "--code", "c"}},
      {.args = {"tcp", "x:1", "-code"}, .positional = {"tcp", "x:1", "-code"}},
      {.args = {"-", "-code", "c"}, .positional = {"-", "-code", "c"}},
      {.args = {"--", "-code", "c"}, .positional = {"-code", "c"}},
      {.args = {"--code", "c", "--", "--"}, .positional = {"--"}, .code = "c"},
      {.args = {"-code", "--", "x"}, .positional = {"x"}, .code = "--"},
      // Failures.
      {.args = {"-nope"}, .error = "flag provided but not defined: -nope"},
      {.args = {"--nope=1", "-code", "c"}, .error = "flag provided but not defined: -nope"},
      {.args = {"--version"}, .error = "flag provided but not defined: -version"},
      {.args = {"-Code", "c"}, .error = "flag provided but not defined: -Code"},
      {.args = {"-code"}, .error = "flag needs an argument: -code"},
      {.args = {"--server=s", "--log"}, .error = "flag needs an argument: -log"},
      {.args = {"---x"}, .error = "bad flag syntax: ---x"},
      {.args = {"-=x"}, .error = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .error = "bad flag syntax: --=x"},
      {.args = {"--background=maybe"},
       .error = R"(invalid boolean value "maybe" for -background: parse error)"},
      {.args = {"-background="},
       .error = R"(invalid boolean value "" for -background: parse error)"},
      {.args = {"-background=yes\n"},
       .error = R"(invalid boolean value "yes\n" for -background: parse error)"},
      {.args = {"-background=1", "--background=\"x\""},
       .error = R"(invalid boolean value "\"x\"" for -background: parse error)"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string errors;
    int usage_calls = 0;
    // Both callbacks capture locals by reference; errors and usage_calls are declared before the
    // set and so outlive it.
    FlagSet flags([&](std::string_view text) { errors += text; }, [&] { ++usage_calls; });
    flags.AddString("server", "default-server", "server");
    flags.AddString("code", "default-code", "code");
    flags.AddBool("background", false, "background");
    flags.AddString("log", "", "log");

    const auto result = flags.Parse(c.args);
    if (!c.error.empty()) {
      // An ASSERT, because reading error() from a result that holds a value is undefined; it
      // leaves the whole test, so later rows do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(result.error().permanent());
      EXPECT_FALSE(IsHelpRequest(result.error()));
      // Exact equality also proves that the message was written once and ended by a single line
      // feed.
      EXPECT_EQ(errors, c.error + "\n");
      EXPECT_EQ(usage_calls, 1);
      continue;
    }
    // Guards the dereference of result below in the same way.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.positional);
    EXPECT_EQ(flags.String("server"), c.server);
    EXPECT_EQ(flags.String("code"), c.code);
    EXPECT_EQ(flags.Bool("background"), c.background);
    EXPECT_EQ(flags.String("log"), c.log);
    // A successful parse has to stay silent: neither callback may have run.
    EXPECT_EQ(errors, "");
    EXPECT_EQ(usage_calls, 0);
  }
}

TEST(FlagSetTest, HelpRequestWritesOnlyTheUsage) {
  // In the row with "-help=1" the parse has to end at the help request: had it gone on to "-nope",
  // the error text would not be empty. The same row shows that flags before the request and a
  // value after "=" do not change the outcome.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-help"}, {"--h"}, {"-code", "c", "-help=1", "-nope"}, {"-h=x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string errors;
    int usage_calls = 0;
    FlagSet flags([&](std::string_view text) { errors += text; }, [&] { ++usage_calls; });
    flags.AddString("code", "", "code");
    const auto result = flags.Parse(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(IsHelpRequest(result.error()));
    // Separates help from a failure, which also calls the usage function once but writes a message
    // first.
    EXPECT_EQ(errors, "");
    EXPECT_EQ(usage_calls, 1);
  }
  // A help name after the flags have ended is an ordinary positional argument.
  FlagSet flags(nullptr, nullptr);
  const std::vector<std::string> args = {"tcp", "-h"};
  EXPECT_EQ(flags.Parse(args), (std::vector<std::string>{"tcp", "-h"}));
}

// Each failure reaches the program's wording with its kind and its parts.
TEST(FlagSetTest, HandsEveryFailureToTheProgramsWording) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // as the wording below builds it
  };
  // For "--port x" the reported argument is "--port" alone, because the value came from the next
  // argument; for "--port=70000" it holds both. The name comes without dashes in either case.
  const std::vector<Case> cases = {
      {{"---x"}, "syntax [---x]"},
      {{"--nope=1"}, "undefined [--nope=1] nope"},
      {{"--code"}, "missing [--code] code"},
      {{"-background=maybe"}, "boolean [-background=maybe] background maybe"},
      {{"--port", "x"}, "value [--port] port x: not a number"},
      {{"--port=70000"}, "value [--port=70000] port 70000: not a number"},
  };
  const auto wording = [](const FlagSet::Problem& p) {
    using Kind = FlagSet::Problem::Kind;
    std::string out;
    switch (p.kind) {
      case Kind::kBadSyntax:
        // Returns early because a syntax failure has no name; the common path below would leave a
        // trailing blank after the bracket.
        return out.append("syntax [").append(p.arg).append("]");
      case Kind::kUndefined:
        out = "undefined";
        break;
      case Kind::kMissingValue:
        out = "missing";
        break;
      case Kind::kBadBoolean:
        out = "boolean";
        break;
      case Kind::kBadValue:
        out = "value";
        break;
    }
    out.append(" [").append(p.arg).append("] ").append(p.name);
    // For "--nope=1" the problem also carries the value 1, but value has a stated meaning only for
    // these two kinds, so the row expects it left out.
    if (p.kind == Kind::kBadBoolean || p.kind == Kind::kBadValue) out.append(" ").append(p.value);
    // Only a function flag's refusal sets this pointer, so the other kinds have to skip it.
    if (p.refusal != nullptr) out.append(": ").append(p.refusal->message());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string errors;
    // The null usage function becomes an empty std::function, which FlagSet skips.
    FlagSet flags([&](std::string_view text) { errors += text; }, nullptr, wording);
    flags.AddString("code", "", "code");
    flags.AddBool("background", false, "background");
    // The return type has to be spelled out: an empty braced return gives the compiler nothing to
    // deduce, and Fail returns a different type.
    flags.AddFunc("port", "port", [](std::string_view value) -> Result<void> {
      if (value == "80") return {};
      return Fail("not a number");
    });
    const auto result = flags.Parse(c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // The custom wording has to reach the writer and the returned error alike.
    EXPECT_EQ(errors, c.message + "\n");
  }
}

TEST(FlagSetTest, FunctionFlagsTakeEachValueWhenItIsRead) {
  // Records accepted values in the order the flag's function receives them.
  std::vector<std::string> seen;
  std::string errors;
  FlagSet flags([&](std::string_view text) { errors += text; }, nullptr);
  flags.AddFunc("add", "add", [&](std::string_view value) -> Result<void> {
    if (value == "bad") return Fail("refused bad");
    seen.emplace_back(value);
    return {};
  });
  flags.AddString("code", "", "code");

  // "-x" is handed over although it looks like a flag, and "--add=" hands over an empty value
  // instead of taking "-add=y" as its value.
  const std::vector<std::string> good = {"--add", "-x", "--add=", "-add=y", "p"};
  EXPECT_EQ(flags.Parse(good), (std::vector<std::string>{"p"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"-x", "", "y"}));

  // The refusal ends the parse there: the later flag is not read, the earlier value was taken.
  seen.clear();
  const std::vector<std::string> bad = {"--add", "z", "--add", "bad", "--nope"};
  // Parses with the same set again: no position is kept between calls, and the function stays
  // registered.
  const auto result = flags.Parse(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "refused bad");
  // The first parse wrote nothing, so errors holds the refusal alone.
  EXPECT_EQ(errors, "refused bad\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"z"}));
}

// ParseLeading stops before the first argument that is no flag, "--" included, so that a
// program can read that argument and go on.
TEST(FlagSetTest, ParseLeadingTakesOnlyTheLeadingFlags) {
  struct Case {
    std::vector<std::string> args;
    // Counts arguments, so a flag with a separate value adds 2 and one written with "=" adds 1.
    std::size_t taken;
    std::string code;
  };
  // In "--code=c -- x" the count is 1: "--" is left for the caller, whereas Parse would drop it.
  // In "-code -- x" the count is 2, because there "--" is the value of code. The empty list is a
  // success with 0 taken.
  const std::vector<Case> cases = {
      {{}, 0, "d"},
      {{"new"}, 0, "d"},
      {{"--code", "c", "new", "--code", "e"}, 2, "c"},
      {{"--code=c", "--", "x"}, 1, "c"},
      {{"-code", "--", "x"}, 2, "--"},
      {{"-", "--code", "c"}, 0, "d"},
      {{"--code", "c"}, 2, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet flags(nullptr, nullptr);
    flags.AddString("code", "d", "code");
    const auto taken = flags.ParseLeading(c.args);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, c.taken);
    // A row that stops before reading a flag has to leave the default "d", even when "--code"
    // follows further on.
    EXPECT_EQ(flags.String("code"), c.code);
  }
}

}  // namespace
}  // namespace kx
