#include "service/http_rewriter.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace kx::service {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kCrLf = "\r\n";
// The fields the visitor may not set: kxd's own, and the standard one that says the same
// (RFC 7239), which kxd does not add and a local service must not believe.
constexpr std::array<std::string_view, 4> kForwarded = {"x-forwarded-for", "x-forwarded-proto",
                                                        "x-forwarded-host", "forwarded"};
// The longest Content-Length taken, in decimal digits: below 2^63 bytes.
constexpr std::size_t kMaxLengthDigits = 18;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLower(std::string_view text, std::string_view lower_case) {
  return std::ranges::equal(text, lower_case, [](char a, char b) { return lower(a) == b; });
}

bool isForwarded(std::string_view name) {
  return std::ranges::any_of(kForwarded, [&](std::string_view f) { return equalsLower(name, f); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// tchar (RFC 9110 §5.6.2).
bool isTchar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTchar); }

// field-value (RFC 9110 §5.5): VCHAR, obs-text, SP and HTAB; no other control byte.
bool isFieldValue(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 ? u != 0x7F : c == '\t';
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits `list` at commas (RFC 9110 §5.6.1), calling `each` with every element, blanks
// trimmed; stops at the first element `each` refuses.
template <class F>
bool eachElement(std::string_view list, F each) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (!each(trimmed(list.substr(0, comma)))) return false;
    if (comma == npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A field line (RFC 9112 §5.1): name ":" OWS value OWS, the name a token (no blank before the
// colon), the line not starting with a blank (obs-fold, §5.2).
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == npos) return false;
  name = line.substr(0, colon);
  value = trimmed(line.substr(colon + 1));
  return isToken(name) && isFieldValue(value);
}

// The request target (RFC 9112 §3.2): visible ASCII only, in the form the method allows.
bool isTarget(std::string_view method, std::string_view target) {
  const bool visible = std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; });
  if (target.empty() || !visible) return false;
  if (method == "CONNECT") {  // authority-form, §3.2.3
    return target.find('/') == npos && target.find(':') != npos;
  }
  if (target.front() == '/') return true;         // origin-form, §3.2.1
  if (target == "*") return method == "OPTIONS";  // asterisk-form, §3.2.4
  const std::size_t colon = target.find(':');     // absolute-form, §3.2.2: scheme ":"
  const std::string_view scheme = target.substr(0, colon);
  return colon != npos && !scheme.empty() && isAlpha(scheme.front()) &&
         std::ranges::all_of(scheme, [](char c) {
           return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
         });
}

bool isLineByte(char c) { return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n'; }

struct RequestLine {
  std::string_view method;
  std::string_view target;
  bool http11 = false;  // HTTP/1.1 or a later minor version, which a server takes as 1.1 (§2.3)
};

// request-line = method SP request-target SP HTTP-version (RFC 9112 §3).
std::optional<RequestLine> requestLine(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == npos) return std::nullopt;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isTarget(method, target)) return std::nullopt;
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !isDigit(version[7])) {
    return std::nullopt;
  }
  return RequestLine{method, target, version[7] != '0'};
}

// The Host header (RFC 9110 §7.2): uri-host [":" port]. Returns the host lower-cased without
// port or trailing dot, or nothing when the value is not one.
std::optional<std::string> hostOf(std::string_view value) {
  const bool allowed = std::ranges::all_of(value, [](char c) {
    return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=%:[]").find(c) != npos;
  });
  if (!allowed) return std::nullopt;
  // An IP literal in brackets (RFC 3986 §3.2.2), else a name or IPv4 address without any.
  const std::size_t end = value.starts_with('[') ? value.find(']') + 1 : value.find(':');
  if (end == 0) return std::nullopt;  // an unclosed bracket, or a port without a host
  std::string_view host = value.substr(0, end);
  const std::string_view port = value.substr(host.size());
  const std::string_view inner = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  if (inner.find_first_of("[]") != npos) return std::nullopt;
  if (!port.empty() && (port.front() != ':' || !std::ranges::all_of(port.substr(1), isDigit))) {
    return std::nullopt;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// A chunk-size line without its CRLF (RFC 9112 §7.1): 1*HEXDIG, then
// *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] ).
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = lower(line[i]);
    const int digit = isDigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    if (size > (UINT64_MAX >> 5)) return std::nullopt;  // keeps sizes below 2^63
    size = size << 4 | static_cast<unsigned>(digit);
  }
  if (i == 0) return std::nullopt;
  auto blanks = [&] {
    while (i < line.size() && isBlank(line[i])) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < line.size() && isTchar(line[i])) ++i;
    return i > start;
  };
  auto quoted = [&] {  // at the opening DQUOTE; qdtext and quoted-pair (RFC 9110 §5.6.4)
    for (++i; i < line.size(); ++i) {
      if (line[i] == '"') return ++i, true;
      if (line[i] == '\\' && ++i == line.size()) return false;
      if (!isFieldValue(line.substr(i, 1))) return false;
    }
    return false;
  };
  while (i < line.size()) {
    blanks();
    if (i == line.size() || line[i] != ';') return std::nullopt;
    ++i;
    blanks();
    if (!token()) return std::nullopt;
    const std::size_t before = i;
    blanks();
    if (i < line.size() && line[i] == '=') {
      ++i;
      blanks();
      if (!(i < line.size() && line[i] == '"' ? quoted() : token())) return std::nullopt;
    } else {
      i = before;
    }
  }
  return size;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Keeps the bytes of `text` that a field value may hold and that end no line.
std::string printable(std::string text) {
  std::erase_if(text, [](char c) { return c < 0x20 || c > 0x7E; });
  return text;
}

}  // namespace

std::string RefusalAnswer(HttpRefusal refusal) {
  const bool large = refusal == HttpRefusal::kHeadersTooLarge;
  const std::string_view status = large ? "431 Request Header Fields Too Large" : "400 Bad Request";
  const std::string body = std::string(status.substr(4)) + "\n";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

RequestRewriter::RequestRewriter(ForwardedFields fields, std::size_t head_limit)
    : limit_(head_limit) {
  fields_.address = printable(std::move(fields.address));
  fields_.proto = printable(std::move(fields.proto));
  fields_.host = printable(std::move(fields.host));
}

void RequestRewriter::refuse(HttpRefusal refusal) {
  refusal_ = refusal;
  held_.clear();
  held_.shrink_to_fit();
}

// Moves the bytes of `input` up to its next LF into held_. True when that completes a line,
// which then ends held_ with its CRLF; a bare LF and a section past the bound are refused. The
// bytes are looked at in order, so that the fault met first decides, however input is split.
bool RequestRewriter::takeLine(std::string_view& input, HttpRefusal over_limit) {
  const std::size_t lf = input.find('\n');
  const std::size_t take = lf == npos ? input.size() : lf + 1;
  const std::string_view kept = input.substr(0, std::min(take, limit_ - section_));
  // A request line holds visible ASCII and spaces alone: anything else (a TLS handshake on the
  // plain port) is refused at its first byte, not at the bound.
  if (state_ == State::kHead && line_start_ == 0 && !std::ranges::all_of(kept, isLineByte)) {
    refuse(HttpRefusal::kBadRequest);
    return false;
  }
  if (kept.size() < take) {
    refuse(over_limit);
    return false;
  }
  held_.append(kept);
  section_ += take;
  input.remove_prefix(take);
  if (lf == npos) return false;
  // A line ends in CRLF and holds no other CR (RFC 9112 §2.2).
  const std::string_view line = std::string_view(held_).substr(line_start_);
  if (line.size() < 2 || line.find('\r') != line.size() - 2) {
    refuse(HttpRefusal::kBadRequest);
    return false;
  }
  return true;
}

std::optional<HttpRefusal> RequestRewriter::Feed(ByteView input_bytes, Bytes& out) {
  std::string_view input = AsText(input_bytes);
  const bool was_through = state_ == State::kPassThrough;
  while (!input.empty() && !refusal_) {
    switch (state_) {
      case State::kHead:
        if (takeLine(input, HttpRefusal::kHeadersTooLarge)) headLine(out);
        break;
      case State::kBody:
      case State::kChunkData: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        append(out, input.substr(0, n));
        input.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ > 0) break;
        if (state_ == State::kBody) {
          endMessage();
        } else {
          state_ = State::kChunkEnd;
        }
        break;
      }
      case State::kChunkEnd:  // the CRLF after a chunk's data
        if (!takeLine(input, HttpRefusal::kBadRequest)) break;
        if (held_ != kCrLf) {
          refuse(HttpRefusal::kBadRequest);
          break;
        }
        append(out, held_);
        held_.clear();
        section_ = 0;
        state_ = State::kChunkSize;
        break;
      case State::kChunkSize:
        if (takeLine(input, HttpRefusal::kBadRequest)) finishChunkSize(out);
        break;
      case State::kTrailer:
        if (takeLine(input, HttpRefusal::kBadRequest)) finishTrailerLine(out);
        break;
      case State::kPassThrough:
        if (!was_through) raw_from_ = out.size();
        append(out, input);
        input = {};
        break;
    }
  }
  if (!was_through && state_ == State::kPassThrough && !raw_from_) raw_from_ = out.size();
  return refusal_;
}

// A line of the head is whole in held_: the request line and each field line are checked as
// they come, and the empty line ends the head.
void RequestRewriter::headLine(Bytes& out) {
  const std::string_view line =
      std::string_view(held_).substr(line_start_, held_.size() - line_start_ - kCrLf.size());
  std::string_view name, value;
  if (line.empty()) {
    if (line_start_ == 0) {
      held_.clear();  // an empty line before the request line, counted in the bound
    } else {
      finishHead(out);
    }
    return;
  }
  if (line_start_ == 0 ? !requestLine(line) : !splitField(line, name, value)) {
    refuse(HttpRefusal::kBadRequest);
    return;
  }
  line_start_ = held_.size();
}

void RequestRewriter::finishHead(Bytes& out) {
  const std::size_t start = out.size();
  const auto fail = [&] {
    out.resize(start);
    refuse(HttpRefusal::kBadRequest);
  };
  std::string_view rest = held_;
  const std::size_t line_end = rest.find(kCrLf);
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + kCrLf.size());

  const std::optional<RequestLine> request = requestLine(line);
  if (!request) return fail();
  const std::string_view method = request->method;
  const bool http11 = request->http11;
  append(out, held_.substr(0, line_end + kCrLf.size()));

  int hosts = 0;
  std::string_view host_value;
  std::optional<std::string_view> length;
  bool transfer_encoding = false, chunked = false, upgrade = false, connection_upgrade = false;
  while (rest.size() > kCrLf.size()) {
    const std::size_t end = rest.find(kCrLf);
    const std::string_view field = rest.substr(0, end + kCrLf.size());
    rest.remove_prefix(end + kCrLf.size());
    std::string_view name, value;
    if (!splitField(field.substr(0, end), name, value)) return fail();
    bool valid = true;
    if (equalsLower(name, "host")) {
      ++hosts;
      host_value = value;
    } else if (equalsLower(name, "content-length")) {
      // 1*DIGIT (RFC 9110 §8.6); a list of one value repeated counts as that value.
      valid = eachElement(value, [&](std::string_view v) {
        if (v.empty() || v.size() > kMaxLengthDigits || !std::ranges::all_of(v, isDigit)) {
          return false;
        }
        if (length && *length != v) return false;
        length = v;
        return true;
      });
    } else if (equalsLower(name, "transfer-encoding")) {
      // Every line adds to one list of codings, and chunked may only come last (§6.1).
      transfer_encoding = true;
      valid = eachElement(value, [&](std::string_view coding) {
        if (coding.empty()) return true;
        if (chunked || !isToken(trimmed(coding.substr(0, coding.find(';'))))) return false;
        chunked = equalsLower(coding, "chunked");
        return true;
      });
    } else if (equalsLower(name, "connection")) {
      valid = eachElement(value, [&](std::string_view option) {
        connection_upgrade = connection_upgrade || equalsLower(option, "upgrade");
        return !isForwarded(option);
      });
    } else if (equalsLower(name, "upgrade")) {
      upgrade = upgrade || !value.empty();
    }
    if (!valid) return fail();
    if (!isForwarded(name)) append(out, field);
  }

  const std::optional<std::string> host = hostOf(host_value);
  if (hosts > 1 || (http11 && hosts == 0) || !host) return fail();
  // Framing (RFC 9112 §6.3): Transfer-Encoding alone and ending in chunked, or one length.
  if (transfer_encoding && (length || !chunked || !http11)) return fail();
  remaining_ = 0;
  for (const char c : length.value_or("")) remaining_ = remaining_ * 10 + (c - '0');
  // A CONNECT request has no content (RFC 9110 §9.3.6): what follows its head is the tunnel's.
  const bool connect = method == "CONNECT";
  if (connect && (transfer_encoding || remaining_ > 0)) return fail();

  append(out, "X-Forwarded-For: " + fields_.address + "\r\nX-Forwarded-Proto: " + fields_.proto +
                  "\r\n");
  const std::string_view forwarded_host = fields_.host.empty() ? host_value : fields_.host;
  if (!forwarded_host.empty()) {
    append(out, "X-Forwarded-Host: ");
    append(out, forwarded_host);
    append(out, kCrLf);
  }
  append(out, kCrLf);

  ++requests_;
  if (!first_) first_ = RequestHead{std::string(method), std::string(request->target), *host};
  switches_ = connect || (http11 && upgrade && connection_upgrade);
  held_.clear();
  line_start_ = 0;
  section_ = 0;
  if (chunked) {
    state_ = State::kChunkSize;
  } else if (remaining_ > 0) {
    state_ = State::kBody;
  } else {
    endMessage();
  }
}

void RequestRewriter::finishChunkSize(Bytes& out) {
  const std::optional<std::uint64_t> size =
      chunkSize(std::string_view(held_).substr(0, held_.size() - kCrLf.size()));
  if (!size) {
    refuse(HttpRefusal::kBadRequest);
    return;
  }
  append(out, held_);
  held_.clear();
  section_ = 0;
  remaining_ = *size;
  state_ = *size > 0 ? State::kChunkData : State::kTrailer;
}

void RequestRewriter::finishTrailerLine(Bytes& out) {
  const std::string_view line = std::string_view(held_).substr(0, held_.size() - kCrLf.size());
  std::string_view name, value;
  if (line.empty()) {
    append(out, held_);
    held_.clear();
    endMessage();
    return;
  }
  if (!splitField(line, name, value)) {
    refuse(HttpRefusal::kBadRequest);
    return;
  }
  if (!isForwarded(name)) append(out, held_);
  held_.clear();  // section_ goes on counting: the bound is the whole trailer section's
}

void RequestRewriter::endMessage() {
  section_ = 0;
  state_ = switches_ ? State::kPassThrough : State::kHead;
  if (switches_) {
    held_.clear();
    held_.shrink_to_fit();
  }
}

FirstRequest PeekFirstRequest(ByteView received, std::size_t head_limit) {
  RequestRewriter rewriter(ForwardedFields{}, head_limit);
  Bytes scratch;
  // Only as far as the first head: feeding line by line stops right after it.
  std::string_view rest = AsText(received);
  FirstRequest result;
  while (!rest.empty() && !rewriter.first_head() && !rewriter.refusal()) {
    const std::size_t lf = std::min(rest.find('\n'), rest.size() - 1);
    (void)rewriter.Feed(AsBytes(rest.substr(0, lf + 1)), scratch);
    rest.remove_prefix(lf + 1);
  }
  if (rewriter.first_head()) {
    result.state = FirstRequest::State::kDone;
    result.head = *rewriter.first_head();
  } else if (rewriter.refusal()) {
    result.state = FirstRequest::State::kRefused;
    result.refusal = *rewriter.refusal();
  }
  return result;
}

}  // namespace kx::service
