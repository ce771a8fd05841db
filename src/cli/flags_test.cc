/*
 * Checks the quoting of text for messages and the parsing of command-line flags. Quote is compared
 * with literal results, byte sequences that are not UTF-8 included. For the parser, each case
 * builds a fresh FlagSet whose callbacks collect the error text and count the usage calls,
 * registers the flags, parses once and then checks the returned value, the flag values and both
 * callbacks. Success, failure and a help request each leave a different pattern in those
 * callbacks.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::cli {
namespace {

// `quoted` is the complete literal, with its surrounding quotes.
struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintables) {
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
    // The failure message shows the escaped form because the raw input may hold bytes that a
    // terminal cannot display.
    EXPECT_EQ(Quote(c.text), c.quoted) << "input bytes: " << c.quoted;
  }
}

// The outcome of one parse with the flags the program registers.
struct ParseCase {
  // The defaults below repeat those registered in the test loop, so a case names only what its
  // arguments change. Change both places together.
  std::vector<std::string> args{};
  std::string error{};  // empty when the parse succeeds
  std::vector<std::string> positional{};
  std::string server = "default-server";
  std::string code = "default-code";
  bool background = false;
  std::string log{};
};

TEST(FlagSetTest, FollowsTheCommandLineSyntax) {
  // Messages name a flag with a single dash however it was typed, so --nope=1 is reported as
  // -nope, but a syntax error repeats the argument whole. In the case of --code followed by
  // --background, the second word becomes the code and the boolean stays false. The pair --code c
  // ends at the first double dash, so the second one is left as a positional argument.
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
    // Parsing changes the stored values, so a set reused between cases would carry one case's
    // flags into the next.
    FlagSet flags([&](std::string_view text) { errors += text; }, [&] { ++usage_calls; });
    flags.AddString("server", "default-server", "server");
    flags.AddString("code", "default-code", "code");
    flags.AddBool("background", false, "background");
    flags.AddString("log", "", "log");

    const auto result = flags.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      // A syntax failure must be a plain error, neither marked permanent nor mistaken for a help
      // request, which would end the program with status 0.
      EXPECT_FALSE(result.error().permanent());
      EXPECT_FALSE(IsHelpRequest(result.error()));
      // Comparing the whole collected text also proves that the message was written once and that
      // nothing else went to the error writer.
      EXPECT_EQ(errors, c.error + "\n");
      EXPECT_EQ(usage_calls, 1);
      // Flag values are not compared after a failure, because those set before the bad argument
      // stay set.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.positional);
    EXPECT_EQ(flags.String("server"), c.server);
    EXPECT_EQ(flags.String("code"), c.code);
    EXPECT_EQ(flags.Bool("background"), c.background);
    EXPECT_EQ(flags.String("log"), c.log);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(usage_calls, 0);
  }
}

TEST(FlagSetTest, HelpRequestWritesOnlyTheUsage) {
  // Parsing stops at the help flag: the undefined -nope after -help=1 is never reported, though
  // -code before it has already been read. A value attached to a help name makes no difference.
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
    // Unlike a failure, a help request leaves the error writer untouched, and the usage function
    // is still called once.
    EXPECT_EQ(errors, "");
    EXPECT_EQ(usage_calls, 1);
  }
  // A help name after the flags have ended is an ordinary positional argument.
  FlagSet flags(nullptr, nullptr);
  // The set above has empty callbacks, and calling an empty std::function throws, so this parse
  // also shows that neither one is used when -h is only a positional argument.
  const std::vector<std::string> args = {"tcp", "-h"};
  EXPECT_EQ(flags.Parse(args), (std::vector<std::string>{"tcp", "-h"}));
}

}  // namespace
}  // namespace kx::cli
