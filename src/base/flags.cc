/*
 * Parses command-line arguments into registered flags and quotes arbitrary bytes for messages.
 * Parse builds on ParseLeading, which walks the arguments from the front, looks each name up in
 * flags_ and stores the value there or hands it to the flag's function. Failures go through fail,
 * which words, writes and returns them; a help request bypasses it and only calls the usage
 * function. Flags have to be registered before parsing, because a name missing from flags_ counts
 * as undefined or as a help request. Quote relies on decodeRune and isPrintable to decide what is
 * copied and what is escaped.
 */
#include "base/flags.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace kx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Both ends are inclusive; a single code point has first equal to last.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points above U+007F that are not printable: controls, format characters, separators and
// spaces other than U+0020, and private use. Noncharacters are tested apart (isNoncharacter).
// Unassigned code points count as printable.
constexpr std::array<CodeRange, 26> kNotPrintable = {{
    {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
}};

bool isNoncharacter(char32_t rune) {
  // The mask drops the plane number and the lowest bit, so the second test matches the last two
  // code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  return (rune >= 0xFDD0 && rune <= 0xFDEF) || (rune & 0xFFFE) == 0xFFFE;
}

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (isNoncharacter(rune)) return false;
  for (const CodeRange& range : kNotPrintable) {
    // The early exit needs kNotPrintable sorted in ascending order without overlaps. For 0xE9 the
    // ranges ending at 0xA0 and 0xAD are passed, and the one starting at 0x600 ends the search as
    // printable. A new range has to go in at its sorted place.
    if (rune < range.first) return true;
    if (rune <= range.last) return false;
  }
  return true;
}

// Decodes one UTF-8 character at the start of `text` (not empty). Returns the code point and its
// length, or length 0 when the leading bytes are not a valid, shortest-form UTF-8 sequence of a
// scalar value (RFC 3629 section 4).
std::pair<char32_t, std::size_t> decodeRune(std::string_view text) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
  // numbers.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could start only overlong forms, and 0xF5 and above only values past U+10FFFF,
  // so these leads fall through to the rejecting branch, as do stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // Has to come before the loop, which reads up to text[length - 1].
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F, below the minimum
  // 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, length};
}

// Writes the highest digit first and pads with zeros: 0x85 with 4 digits starts at shift 12 and
// gives 0085.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// Matching is exact, so "tRUE" and the empty text give nullopt, which ParseLeading reports as
// kBadBoolean instead of reading it as false.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

bool IsHelpRequest(const Error& error) { return error.kind() == ErrorKind::kHelpRequested; }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [rune, length] = decodeRune(text);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(text[0]), 2);
      // Skips a single byte and decodes afresh, so a valid character behind a bad lead survives:
      // C3 followed by "(" becomes \xc3(.
      text.remove_prefix(1);
      continue;
    }
    // Tested before isPrintable, which accepts both characters and would let them through without
    // a backslash.
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintable(rune)) {
      out.append(text.substr(0, length));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            appendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
          } else {
            out += "\\U";
            appendHex(out, rune, 8);
          }
      }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

std::string FlagSet::DefaultWording(const Problem& problem) {
  const std::string name(problem.name);
  switch (problem.kind) {
    case Problem::Kind::kBadSyntax:
      return "bad flag syntax: " + std::string(problem.arg);
    case Problem::Kind::kUndefined:
      return "flag provided but not defined: -" + name;
    case Problem::Kind::kMissingValue:
      return "flag needs an argument: -" + name;
    case Problem::Kind::kBadBoolean:
      return "invalid boolean value " + Quote(problem.value) + " for -" + name + ": parse error";
    case Problem::Kind::kBadValue:
      // Relies on refusal being non-null for kBadValue; ParseLeading passes the function's error
      // with that kind.
      return problem.refusal->message();
  }
  return "";
}

FlagSet::FlagSet(Writer error_output, std::function<void()> usage, Wording wording)
    : error_output_(std::move(error_output)),
      usage_(std::move(usage)),
      wording_(wording ? std::move(wording) : Wording(DefaultWording)) {}

void FlagSet::AddString(std::string name, std::string default_value, std::string description) {
  flags_.push_back(Flag{.name = std::move(name),
                        .is_bool = false,
                        .text = std::move(default_value),
                        .set = false,
                        .description = std::move(description),
                        .func = nullptr});
}

void FlagSet::AddBool(std::string name, bool default_value, std::string description) {
  flags_.push_back(Flag{.name = std::move(name),
                        .is_bool = true,
                        .text = {},
                        .set = default_value,
                        .description = std::move(description),
                        .func = nullptr});
}

// With is_bool false, ParseLeading fetches a value as for a string flag; the non-empty func then
// diverts it from text.
void FlagSet::AddFunc(std::string name, std::string description,
                      std::function<Result<void>(std::string_view value)> set) {
  flags_.push_back(Flag{.name = std::move(name),
                        .is_bool = false,
                        .text = {},
                        .set = false,
                        .description = std::move(description),
                        .func = std::move(set)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // The cast only lets both overloads share one search; the search changes nothing, and the result
  // is const again.
  return const_cast<FlagSet*>(this)->find(name);
}

// The reference points into flags_: registering another flag may move the storage and invalidate
// it, and a later parse can overwrite the text in place.
const std::string& FlagSet::String(std::string_view name) const {
  const Flag* flag = find(name);
  // A programming error, not an input error.
  if (flag == nullptr || flag->is_bool || flag->func) std::abort();
  return flag->text;
}

bool FlagSet::Bool(std::string_view name) const {
  const Flag* flag = find(name);
  if (flag == nullptr || !flag->is_bool) std::abort();
  return flag->set;
}

// The message line goes out before the usage text. Either callback may be empty and is then
// skipped.
Error FlagSet::fail(const Problem& problem) {
  std::string message = wording_(problem);
  if (error_output_) error_output_(message + "\n");
  if (usage_) usage_();
  return Error::Plain(std::move(message));
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  Result<std::size_t> taken = ParseLeading(args);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::size_t next = *taken;
  // Drops one "--" at most, so "--code c -- --" leaves "--" as a positional argument. A "--" that
  // a string flag took as its value is already counted in taken.
  if (next < args.size() && args[next] == "--") ++next;  // "--" ends the flags and is dropped
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

Result<std::size_t> FlagSet::ParseLeading(std::span<const std::string> args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // The size test also makes arg[1] below valid; an empty argument counts as positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument, or a lone "-"
    if (arg == "--") break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(fail({.kind = Problem::Kind::kBadSyntax,
                                   .arg = arg,
                                   .name = {},
                                   .value = {},
                                   .refusal = nullptr}));
    }
    // Moves on before any value is read, so args[next] is now the candidate value of a string
    // flag.
    ++next;

    // The "=" search starts after the name's first character, which is never "=" here.
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--server=a=b" gives the value "a=b". No "=" leaves value unset,
    // which differs from the empty value of "-code=".
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Captures by reference, so a value taken later from the next argument still reaches the
    // report.
    const auto problem = [&](Problem::Kind kind, const Error* refusal = nullptr) {
      return std::unexpected(fail({.kind = kind,
                                   .arg = arg,
                                   .name = name,
                                   .value = value.value_or(""),
                                   .refusal = refusal}));
    };

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Checked only after the lookup fails, so a program may register "h" or "help" as its own
      // flag. The value is already split off, hence "-help=1" asks for help too.
      if (name == "h" || name == "help") {
        if (usage_) usage_();
        return std::unexpected(Error(ErrorKind::kHelpRequested, std::string(kHelpRequest)));
      }
      return problem(Problem::Kind::kUndefined);
    }

    if (flag->is_bool) {
      if (!value) {
        flag->set = true;
        continue;
      }
      const std::optional<bool> parsed = parseBool(*value);
      if (!parsed) return problem(Problem::Kind::kBadBoolean);
      flag->set = *parsed;
      continue;
    }

    if (!value) {
      if (next == args.size()) return problem(Problem::Kind::kMissingValue);
      value = args[next++];  // whatever the next argument looks like
    }
    if (flag->func) {
      if (Result<void> set = flag->func(*value); !set) {
        // The error lives in set, which lasts through this call; the problem only borrows it.
        return problem(Problem::Kind::kBadValue, &set.error());
      }
      continue;
    }
    flag->text = std::string(*value);
  }
  // Counts arguments, not flags: "--code c new" gives 2.
  return next;
}

}  // namespace kx
