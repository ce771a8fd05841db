#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kx {
namespace {

TEST(EscapeControls, ControlsAndBrokenUtf8AreEscapedPrintableTextIsKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Printable text, non-ASCII included, passes byte for byte.
      {"tunnel.example.com:443", "tunnel.example.com:443"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa2 a\\x41 \"q\"",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa2 a\\x41 \"q\""},
      {"", ""},
      // A terminal title, a screen clear and a forged line.
      {"a\x1b]0;pwned\x07\x1b[2J\nConnected: evil",
       "a\\x1b]0;pwned\\x07\\x1b[2J\\x0aConnected: evil"},
      {std::string("nul\0cut", 7), "nul\\x00cut"},
      {"tab\tcr\rdel\x7f", "tab\\x09cr\\x0ddel\\x7f"},
      // C1 controls: as a code point, and as a lone byte (not UTF-8).
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"csi\x9b"
       "2J",
       "csi\\x9b2J"},
      // Bidirectional embeddings, overrides and isolates reorder what the terminal shows: the
      // address below would read "tunnel.example.com:live.com" with its override raw.
      {"tunnel.example.com:\xe2\x80\xae"
       "moc.evil",
       "tunnel.example.com:\\u202emoc.evil"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours are no controls and stay: U+2029, U+202F, U+2065, U+206A.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Malformed UTF-8: overlong forms, surrogates, beyond U+10FFFF, truncated sequences.
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf0\x9f\x90", "\\xf0\\x9f\\x90"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
    // What comes out has nothing left to escape.
    EXPECT_EQ(EscapeControls(c.out), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kx
