/*
 * Builds kxd's settings from one table of keys, in which each entry ties a name, a unit, a range
 * and a help line to a getter and a setter of one field. ResolveSettings starts from the defaults,
 * writes the file's values over them and the flags' over those, and only then checks the rules
 * between keys; the first mistake ends it with an error that names its place. LoadSettings reads
 * the file for it, and ToServiceConfig splits the endpoints of the result. The printed forms and
 * KeepRestartOnly, which holds back what a reload must not change, walk the same table.
 */
#include "service/settings.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <type_traits>

#include "base/flags.h"
#include "base/text.h"
#include "net/address.h"
#include "service/http_names.h"

// toml++ compiled into this file alone, without exceptions: a parse failure is a value.
#define TOML_HEADER_ONLY 1
// Must stand before the include. With 0, toml::parse returns a result that is false on failure,
// which ResolveSettings tests, instead of throwing.
#define TOML_EXCEPTIONS 0
// Values are written by formatValue and quoted below, so toml++'s own writers are left out.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace kx::service {
namespace {

using std::chrono::milliseconds;
using Unit = SettingUnit;

// The largest settings file read, in bytes: a few hundred keys fit many times over.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Every duration here is a count of milliseconds: the limits in makeKeys and the scales in
// kTimeUnits share these, so an hour is 3,600,000.
constexpr std::uint64_t kSecond = 1000;  // ms
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// Upper end of the plain count keys. It fits a 32-bit integer, which matters because store casts
// to the field's type without looking.
constexpr std::uint64_t kManyCount = 1'000'000;

// A value into and out of the field it goes to.
SettingValue numberValue(std::uint64_t number) {
  // Fills `number` alone. Which member of a SettingValue counts follows from the key's unit, so a
  // reader must go by the unit.
  SettingValue value;
  value.number = number;
  return value;
}
SettingValue valueOf(const std::string& text) {
  SettingValue value;
  value.text = text;
  return value;
}
// The integral template below would match a bool too; on an equal match the plain function wins,
// which sends the value to `truth` and not to `number`. A string literal would also convert to
// bool here, so pass a std::string for text.
SettingValue valueOf(bool truth) {
  SettingValue value;
  value.truth = truth;
  return value;
}
SettingValue valueOf(milliseconds time) {
  return numberValue(static_cast<std::uint64_t>(time.count()));
}
SettingValue valueOf(PortRange ports) {
  SettingValue value;
  value.ports = ports;
  return value;
}
// "CIDR,CIDR...", as ParseNetworks reads it.
std::string formatNetworks(const std::vector<Network>& networks) {
  std::string out;
  for (const Network& network : networks) {
    if (!out.empty()) out += ',';
    out += network.address.to_string() + "/" + std::to_string(network.prefix);
  }
  return out;
}
SettingValue valueOf(const std::vector<Network>& networks) {
  return valueOf(formatNetworks(networks));
}
template <class Number>
requires std::is_integral_v<Number> SettingValue valueOf(Number number) {
  return numberValue(static_cast<std::uint64_t>(number));
}

void store(std::string& field, const SettingValue& value) { field = value.text; }
void store(bool& field, const SettingValue& value) { field = value.truth; }
void store(milliseconds& field, const SettingValue& value) {
  field = milliseconds(static_cast<milliseconds::rep>(value.number));
}
void store(PortRange& field, const SettingValue& value) { field = value.ports; }
void store(std::vector<Network>& field, const SettingValue& value) {
  // Checked when read.
  auto networks = ParseNetworks(value.text);
  // A text that does not parse leaves the list empty; the field's former networks are never kept.
  field = networks ? std::move(*networks) : std::vector<Network>{};
}
// Narrows without a check: fromText and fromNode have already held the number to the key's range,
// so a key's max in makeKeys must fit the type of its field.
template <class Number>
requires std::is_integral_v<Number>
void store(Number& field, const SettingValue& value) { field = static_cast<Number>(value.number); }

// `restart` makes KeepRestartOnly put the running value back on a reload and marks the key in the
// example file. `flag` is only passed on to the SettingKey: ResolveSettings takes any known key as
// a flag without looking at it.
struct Traits {
  bool flag = false;
  bool restart = false;
};
constexpr Traits kFlag{.flag = true};
constexpr Traits kRestartFlag{.flag = true, .restart = true};

// `min` and `max` mean different things by unit. For counts, percentages, durations and bytes they
// are an inclusive range; for a text `min` is the least length, and for an endpoint a `min` of 0
// allows it to be empty. Texts and endpoints ignore `max`, which is why their entries can say 1,
// 0. For booleans, ports and networks checked looks at neither.
SettingKey makeKey(std::string_view name, Unit unit, std::uint64_t min, std::uint64_t max,
                   std::string_view help, Traits traits,
                   std::function<SettingValue(const Settings&)> get,
                   std::function<void(Settings&, const SettingValue&)> set) {
  return SettingKey{.name = name,
                    .unit = unit,
                    .min = min,
                    .max = max,
                    .help = help,
                    .flag = traits.flag,
                    .restart = traits.restart,
                    .get = std::move(get),
                    .set = std::move(set)};
}

// A key whose value goes to the field that `at` names in a Settings.
template <class At>
SettingKey field(std::string_view name, Unit unit, std::uint64_t min, std::uint64_t max,
                 std::string_view help, At at, Traits traits = {}) {
  // The type of the field picks the valueOf and store overloads, while `unit` picks how text is
  // read and written. The compiler does not compare the two, so an entry must pair them correctly:
  // kDuration with milliseconds, kBool with bool, and so on. The overloads must also be declared
  // above this template, since for built-in types none declared later would be found.
  return makeKey(
      name, unit, min, max, help, traits, [at](const Settings& s) { return valueOf(at(s)); },
      [at](Settings& s, const SettingValue& value) { store(at(s), value); });
}

// A gate without early drop: `begin` and `full` are the one cap.
template <class At>
SettingKey hardCap(std::string_view name, std::string_view help, At at) {
  // Setting connections to 500 writes 500 to both `begin` and `full`, so no stretch is left
  // between them in which connections are dropped at random. The getter reads `full` alone. The
  // key's range starts at 1, so such a cap cannot be set to 0.
  return makeKey(
      name, Unit::kCount, 1, kManyCount, help, {},
      [at](const Settings& s) { return valueOf(at(s).full); },
      [at](Settings& s, const SettingValue& value) {
        at(s).begin = at(s).full = static_cast<std::size_t>(value.number);
      });
}

// Makes the accessor that field and hardCap expect. `auto&` binds to a const Settings for the
// getter and to a mutable one for the setter, and the `auto&` result is the field itself;
// returning by value would have store write to a copy.
#define KX_AT(path) \
  [](auto& s) -> auto& { return s.path; }

// The order here is the order of the lines in FormatEffective and ExampleSettingsFile. Names must
// be unique, since findKey stops at the first match, and a help text must hold no line break,
// since the example file puts it behind a single comment sign. Defaults are not given here: they
// are whatever a fresh Settings holds.
std::vector<SettingKey> makeKeys() {
  constexpr std::uint64_t kPorts = 65535;
  return {
      // Endpoints and files.
      field("http", Unit::kEndpoint, 1, 0, "metadata endpoint (GET /api/connection), HOST:PORT",
            KX_AT(http), kRestartFlag),
      field("ssh", Unit::kEndpoint, 1, 0,
            "SSH endpoint, HOST:PORT; tunnels' public ports listen on the same HOST", KX_AT(ssh),
            kRestartFlag),
      field("public_host", Unit::kText, 1, 0, "host name that visitors use, reported to kx",
            KX_AT(service.public_host), kRestartFlag),
      field("host_key", Unit::kText, 1, 0,
            "Ed25519 host key file, created (mode 0600) when missing", KX_AT(service.host_key_path),
            kRestartFlag),
      field("codes", Unit::kText, 1, 0, "codes file", KX_AT(service.codes_path), kRestartFlag),
      field("tls_cert", Unit::kText, 0, 0,
            "PEM certificate chain: metadata over HTTPS (with tls_key); read again on reload",
            KX_AT(service.tls_cert), kFlag),
      field("tls_key", Unit::kText, 0, 0, "PEM private key of tls_cert; read again on reload",
            KX_AT(service.tls_key), kFlag),
      field("anonymous", Unit::kBool, 0, 0, "allow tunnels without a code on a free port",
            KX_AT(service.anonymous), kRestartFlag),
      field("anonymous_ports", Unit::kPorts, 1, kPorts,
            "anonymous tunnels take a free port of this range that no code holds",
            KX_AT(service.anonymous_ports), kFlag),
      field("metrics", Unit::kEndpoint, 0, 0,
            "metrics endpoint (GET /metrics, /healthz), HOST:PORT, private; \"\": none",
            KX_AT(service.metrics), kRestartFlag),
      field("proxy_protocol", Unit::kNetworks, 0, 0,
            "networks (a load balancer's addresses) whose connections begin with a PROXY "
            "protocol header and count as the client it names; \"\": none",
            KX_AT(service.proxy_protocol), kRestartFlag),

      // http tunnels by name.
      field("http_domain", Unit::kText, 0, 0,
            "serve http tunnels as https://NAME.DOMAIN on https_listen; \"\": a port each",
            KX_AT(service.http_names.domain), kRestartFlag),
      field("https_listen", Unit::kEndpoint, 1, 0,
            "HTTPS listener of named http tunnels (with http_domain), HOST:PORT",
            KX_AT(service.http_names.https_listen), kRestartFlag),
      field("http_listen", Unit::kEndpoint, 0, 0,
            "plain HTTP listener of named http tunnels, HOST:PORT; \"\": none",
            KX_AT(service.http_names.http_listen), kRestartFlag),
      field("http_tls_cert", Unit::kText, 0, 0,
            "PEM certificate chain for *.DOMAIN (with http_tls_key); read again on reload",
            KX_AT(service.http_names.tls_cert), kFlag),
      field("http_tls_key", Unit::kText, 0, 0,
            "PEM private key of http_tls_cert; read again on reload",
            KX_AT(service.http_names.tls_key), kFlag),
      field("http_redirect", Unit::kBool, 0, 0,
            "the plain HTTP listener redirects to https:// (false: relays plain HTTP)",
            KX_AT(service.http_names.redirect), kFlag),

      // SSH connections.
      field("handshakes_per_source", Unit::kCount, 1, kManyCount,
            "SSH connections not signed in yet, per source network",
            KX_AT(service.startups.per_source)),
      field("handshakes_early_drop", Unit::kCount, 1, kManyCount,
            "SSH connections not signed in yet, overall, from which new ones are dropped at random",
            KX_AT(service.startups.begin)),
      field("handshakes_early_drop_percent", Unit::kPercent, 0, 100,
            "chance of that drop at handshakes_early_drop, rising to 100 at handshakes",
            KX_AT(service.startups.rate_percent)),
      field("handshakes", Unit::kCount, 1, kManyCount,
            "SSH connections not signed in yet, overall: past it every new one is dropped",
            KX_AT(service.startups.full)),
      field("handshake_timeout", Unit::kDuration, 1, kHour, "from accept to a finished sign-in",
            KX_AT(service.timing.handshake)),
      hardCap("connections", "SSH connections at once, signed in or not, overall",
              KX_AT(service.connections)),
      field("connections_per_source", Unit::kCount, 1, kManyCount,
            "SSH connections at once, signed in or not, per source network",
            KX_AT(service.connections.per_source)),
      field("attach_timeout", Unit::kDuration, 1, kHour,
            "from sign-in to an attached tunnel (also after a tunnel is cancelled)",
            KX_AT(service.timing.attach)),
      field("keepalive_interval", Unit::kDuration, 100, kHour,
            "keep-alive probe of each signed-in connection; closed after two unanswered",
            KX_AT(service.timing.probe_interval)),
      field("takeover_timeout", Unit::kDuration, 1, kHour,
            "a held code signs in again: the holder must answer a keep-alive within this",
            KX_AT(service.timing.takeover_wait)),
      field("connection_unsent_max", Unit::kBytes, 512 * kKiB + 1, kGiB,
            "output queued towards a connection past which kxd stops reading it",
            KX_AT(service.connection_unsent)),

      // Visitors' windows.
      field("visitor_window_initial", Unit::kBytes, 4 * kKiB, kGiB,
            "receive window each visitor's channel starts with: what a visitor that never "
            "reads holds",
            KX_AT(service.visitor_windows.initial)),
      field("visitor_window_max", Unit::kBytes, 4 * kKiB, kGiB,
            "the most one visitor's window grows to while its visitor keeps up",
            KX_AT(service.visitor_windows.max)),
      field("visitor_window_budget", Unit::kBytes, 0, 64 * kGiB,
            "what all visitors of one connection may grow their windows by, together",
            KX_AT(service.visitor_windows.budget)),
      field("visitor_window_quick", Unit::kDuration, 1, kMinute,
            "a half window read within this grows the window; one slower shrinks it",
            KX_AT(service.visitor_windows.quick)),
      field("visitor_window_long_path", Unit::kDuration, 0, kMinute,
            "a round trip from which windows grow as soon as their visitors keep up",
            KX_AT(service.visitor_windows.long_path)),
      field("visitor_window_short_path_after", Unit::kBytes, 0, 1024 * kGiB,
            "on a shorter round trip, windows grow once their visitor read this much",
            KX_AT(service.visitor_windows.short_path_after)),

      // TCP visitors.
      field("tcp_visitors_per_source", Unit::kCount, 1, kManyCount,
            "TCP visitors of one tunnel per source network (unanswered offers count)",
            KX_AT(service.timing.tcp.visitors_per_source)),
      field("tcp_visitors", Unit::kCount, 1, kManyCount,
            "TCP visitors of one tunnel overall (unanswered offers count)",
            KX_AT(service.timing.tcp.visitors)),
      field("tcp_place_wait", Unit::kDuration, 0, kMinute,
            "a visitor past a share waits this long for a place before it is closed",
            KX_AT(service.timing.tcp.place_wait)),
      field("tcp_waiting_per_source", Unit::kCount, 0, kManyCount,
            "TCP visitors of one tunnel waiting for a place, per source network",
            KX_AT(service.timing.tcp.waiting_per_source)),
      field("tcp_waiting", Unit::kCount, 0, kManyCount,
            "TCP visitors of one tunnel waiting for a place, overall",
            KX_AT(service.timing.tcp.waiting)),
      field("tcp_offer_timeout", Unit::kDuration, 1, kHour,
            "a visitor's channel offer unanswered by the client: the visitor is closed after",
            KX_AT(service.timing.tcp.offer_wait)),
      field("tcp_idle_timeout", Unit::kDuration, 1, kDay,
            "a TCP visitor with no byte moved either way is closed after",
            KX_AT(service.timing.tcp.idle)),
      field("tcp_half_closed_timeout", Unit::kDuration, 1, kDay,
            "the same once one direction is over", KX_AT(service.timing.tcp.half_closed_idle)),

      // UDP flows.
      field("udp_flows_per_source", Unit::kCount, 1, kManyCount,
            "UDP flows of one tunnel per source network; past it the least flow ends",
            KX_AT(service.timing.udp.flows_per_source)),
      field("udp_flows", Unit::kCount, 1, kManyCount,
            "UDP flows of one tunnel overall; past it the least flow ends",
            KX_AT(service.timing.udp.flows)),
      field("udp_channels", Unit::kCount, 1, kManyCount,
            "UDP flows of one tunnel with a channel at the client (kx takes 128)",
            KX_AT(service.timing.udp.channels)),
      field("udp_new_flows_burst", Unit::kCount, 1, kManyCount,
            "new UDP flows of one tunnel at once, then one per udp_new_flow_interval",
            KX_AT(service.timing.udp.new_flow_burst)),
      field("udp_new_flow_interval", Unit::kDuration, 1, kMinute,
            "after the burst, one more new UDP flow per this interval",
            KX_AT(service.timing.udp.new_flow_interval)),
      field("udp_new_flow_timeout", Unit::kDuration, 1, kDay,
            "a UDP flow not yet established ends after this long without a datagram",
            KX_AT(service.timing.udp.new_flow_idle)),
      field("udp_flow_timeout", Unit::kDuration, 1, kDay,
            "an established UDP flow ends after this long without a datagram",
            KX_AT(service.timing.udp.flow_idle)),
      field("udp_offer_timeout", Unit::kDuration, 1, kHour,
            "a UDP flow's channel not given by the client: the flow is forgotten after",
            KX_AT(service.timing.udp.offer_wait)),
      field("udp_flow_queue", Unit::kCount, 1, 65536,
            "datagrams of one UDP flow waiting for its channel; more are dropped",
            KX_AT(service.timing.udp.flow_queue)),

      // Metadata endpoint.
      field("metadata_head_max", Unit::kBytes, 256, kMiB,
            "metadata request line and headers (larger: 431)", KX_AT(service.metadata.max_head)),
      field("metadata_request_timeout", Unit::kDuration, 1, kHour,
            "metadata: whole request, from accept to the last byte of the answer",
            KX_AT(service.metadata.request_deadline)),
      hardCap("metadata_connections", "metadata connections at once, overall",
              KX_AT(service.metadata.connections)),
      field("metadata_connections_per_source", Unit::kCount, 1, kManyCount,
            "metadata connections at once, per source network",
            KX_AT(service.metadata.connections.per_source)),

      // Log budgets.
      field("log_lines_per_source", Unit::kCount, 1, kManyCount,
            "log lines the connections of one source network may cause at once",
            KX_AT(service.log_burst)),
      field("log_refill_per_source", Unit::kDuration, 1, kDay,
            "then one more line per this interval", KX_AT(service.timing.log_refill)),
      field("log_lines_overall", Unit::kCount, 1, kManyCount,
            "log lines all connections together may cause at once",
            KX_AT(service.log_overall_burst)),
      field("log_refill_overall", Unit::kDuration, 1, kDay, "then one more line per this interval",
            KX_AT(service.timing.log_overall_refill)),
      field("log_sources", Unit::kCount, 1, kManyCount,
            "source networks whose log budget is remembered", KX_AT(service.log_sources)),
  };
}

#undef KX_AT

// Built at the first call and never changed after, so the pointers of findKey, the span of
// SettingKeys and views of the key names stay valid while the program runs.
const std::vector<SettingKey>& keys() {
  static const std::vector<SettingKey> all = makeKeys();
  return all;
}

// Gives nullptr for an unknown name, which ResolveSettings reports as an unknown setting. The
// match is exact: a flag's name must come with underscores, as in the table.
const SettingKey* findKey(std::string_view name) {
  for (const SettingKey& key : keys()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

struct Suffix {
  std::string_view text;
  std::uint64_t scale;
};
// Largest unit first and the unit of scale 1 last: formatScaled takes the first one that divides
// the number and falls back on the last for zero. Parsing compares whole suffixes, so there the
// order does not matter.
constexpr Suffix kTimeUnits[] = {{"h", kHour}, {"min", kMinute}, {"s", kSecond}, {"ms", 1}};
constexpr Suffix kByteUnits[] = {{"GiB", kGiB}, {"MiB", kMiB}, {"KiB", kKiB}, {"B", 1}};

// "<digits><unit>" with a unit of `units` (required unless `bare` is allowed), as a number of
// the smallest unit; nullopt when malformed or too large for 64 bits.
std::optional<std::uint64_t> parseScaled(std::string_view text, std::span<const Suffix> units,
                                         bool bare) {
  std::uint64_t digits = 0;
  // from_chars skips no white space and takes no sign for an unsigned type, so "-5", "+5" and " 5"
  // all fail here, as do digits too large for 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), digits);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  // Everything behind the digits must be the unit, exactly: "10 s" leaves " s" and "1.5h" leaves
  // ".5h", and both are refused further down.
  const std::string_view unit(end, text.data() + text.size() - end);
  if (unit.empty()) return bare ? std::optional(digits) : std::nullopt;
  for (const Suffix& suffix : units) {
    if (unit != suffix.text) continue;
    // Dividing first keeps the product from wrapping. For GiB the quotient is 17179869183; one
    // more, "17179869184GiB", would be 2^64 bytes and wrap to 0, passing for a small value.
    if (digits > std::numeric_limits<std::uint64_t>::max() / suffix.scale) return std::nullopt;
    return digits * suffix.scale;
  }
  return std::nullopt;
}

// Writes a number without rounding, so that parseScaled, given the same units and `bare`, reads
// the same number back.
std::string formatScaled(std::uint64_t number, std::span<const Suffix> units, bool bare) {
  for (const Suffix& suffix : units) {
    // Takes the largest unit that divides evenly: 90000 ms is no whole number of minutes and
    // becomes "90s", 1500 ms stays "1500ms", and 131072 bytes become "128KiB". With `bare` the
    // unit of scale 1 is skipped, so 1000 bytes come out as "1000".
    if (number != 0 && number % suffix.scale == 0 && (suffix.scale > 1 || !bare)) {
      return std::to_string(number / suffix.scale) + std::string(suffix.text);
    }
  }
  // Reached by zero, which every unit would divide, and by bare numbers that no larger unit
  // divides. Zero is "0ms" as a duration and "0" as a size. Without `bare`, `units` must not be
  // empty.
  return std::to_string(number) + (bare ? "" : std::string(units.back().text));
}

// A TOML basic string.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up is negative and would count as a control character
    // below; as unsigned it is passed through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // The TOML escape takes four hex digits. These bytes are all below 0x80, so the first two
      // are zero: a tab ends in 0009.
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The text is a complete TOML value, quotes included, so it can stand behind "name = " in a file.
// KeepRestartOnly also relies on it to tell whether two values of a key are the same, so a
// difference that is not written here would go unseen there.
std::string formatValue(const SettingKey& key, const SettingValue& value) {
  switch (key.unit) {
    case Unit::kText:
    case Unit::kEndpoint:
    case Unit::kNetworks:
      return quoted(value.text);
    case Unit::kPorts:
      return quoted(FormatPortRange(value.ports));
    case Unit::kBool:
      return value.truth ? "true" : "false";
    case Unit::kCount:
    case Unit::kPercent:
      return std::to_string(value.number);
    case Unit::kDuration:
      return quoted(formatScaled(value.number, kTimeUnits, false));
    case Unit::kBytes:
      return quoted(formatScaled(value.number, kByteUnits, true));
  }
  return "";
}

// Completes the "expected ..." errors of fromText and fromNode, so each phrase must read on from
// that word.
std::string_view expected(Unit unit) {
  switch (unit) {
    case Unit::kText:
      return "a string";
    case Unit::kEndpoint:
      return "a string \"HOST:PORT\"";
    case Unit::kBool:
      return "true or false";
    case Unit::kCount:
    case Unit::kPercent:
      return "an integer";
    case Unit::kDuration:
      return "a duration such as \"10s\" (ms, s, min, h)";
    case Unit::kBytes:
      return "a size such as \"128KiB\" (B, KiB, MiB, GiB) or an integer of bytes";
    case Unit::kPorts:
      return "a port range \"FIRST-LAST\"";
    case Unit::kNetworks:
      return "a string of networks \"CIDR,CIDR...\"";
  }
  return "";
}

// The range of a number, as the key's unit writes it.
std::string range(const SettingKey& key) {
  // Only for units that keep their value in `number`. For keepalive_interval it gives "100ms" to
  // "1h", each end in its quotes.
  return formatValue(key, numberValue(key.min)) + " to " + formatValue(key, numberValue(key.max));
}

// `value` of `key` checked against its unit's rules and the key's range; the error says why.
Result<SettingValue> checked(const SettingKey& key, SettingValue value) {
  // Judges a value that already has the right type. Texts and endpoints share the ASCII rule
  // through the fallthrough; the endpoint's own rules come after it.
  switch (key.unit) {
    case Unit::kText:
      if (value.text.size() < key.min) return Fail("must not be empty");
      [[fallthrough]];
    case Unit::kEndpoint:
      // Paths and host names as the file and the log show them, without escapes.
      if (std::ranges::any_of(value.text, [](char c) { return c < 0x20 || c > 0x7e; })) {
        // Bytes from 0x80 up are caught whether char is signed (they fall below 0x20) or not (they
        // lie above 0x7e). The ASCII check on the file does not make this needless: a flag never
        // passes it, and a TOML escape written in ASCII can still yield such a character.
        return Fail("must be printable ASCII, got " + Quote(value.text));
      }
      if (key.unit == Unit::kText) return value;
      if (value.text.empty() && key.min == 0) return value;  // an endpoint that may be off
      if (!SplitEndpoint(value.text)) return Fail("expected HOST:PORT, got " + Quote(value.text));
      return value;
    case Unit::kBool:
    // What these may hold was settled when they were parsed, so no range is applied.
    case Unit::kPorts:
    case Unit::kNetworks:
      return value;
    case Unit::kCount:
    case Unit::kPercent:
    case Unit::kDuration:
    case Unit::kBytes:
      // Both ends are allowed. A keepalive_interval of "50ms" fails with: "50ms" is out of range
      // ("100ms" to "1h").
      if (value.number < key.min || value.number > key.max) {
        return Fail(formatValue(key, value) + " is out of range (" + range(key) + ")");
      }
      return value;
  }
  return value;
}

// A value written as text: a flag's, or a TOML string's.
Result<SettingValue> fromText(const SettingKey& key, std::string_view text) {
  // Flags and the strings of the file both come through here, so both follow one syntax and one
  // set of limits.
  SettingValue value;
  std::optional<std::uint64_t> number;
  switch (key.unit) {
    case Unit::kText:
    case Unit::kEndpoint:
      value.text = text;
      return checked(key, std::move(value));
    case Unit::kBool:
      if (text != "true" && text != "false")
        return Fail("expected " + std::string(expected(key.unit)));
      value.truth = text == "true";
      return value;
    case Unit::kPorts: {
      auto ports = ParsePortRange(text);
      // Its message holds the text as it was given.
      if (!ports) return Fail(EscapeControls(ports.error().message()));
      value.ports = *ports;
      return value;
    }
    case Unit::kNetworks: {
      // Empty means no networks and is accepted without asking the parser.
      if (text.empty()) return value;
      auto networks = ParseNetworks(text);
      if (!networks) return Fail(EscapeControls(networks.error().message()));
      // Keeps the list as formatNetworks writes it rather than as it was typed, the same form the
      // getter gives for the stored field.
      value.text = formatNetworks(*networks);
      return value;
    }
    case Unit::kCount:
    case Unit::kPercent:
      // With no units to match, any suffix is refused: "64" is a count, "64k" is not.
      number = parseScaled(text, {}, true);
      break;
    case Unit::kDuration:
      // A duration must name its unit: "10" is refused rather than taken for seconds or
      // milliseconds. Sizes, below, may be bare and then count bytes.
      number = parseScaled(text, kTimeUnits, false);
      break;
    case Unit::kBytes:
      number = parseScaled(text, kByteUnits, true);
      break;
  }
  // Digits or a product too large for 64 bits end here as well, with the same words as a malformed
  // value, and not with the range error of checked.
  if (!number) return Fail("expected " + std::string(expected(key.unit)) + ", got " + Quote(text));
  value.number = *number;
  return checked(key, std::move(value));
}

// A value of the file: its TOML type must fit the key's unit.
Result<SettingValue> fromNode(const SettingKey& key, const toml::node& node) {
  // Counts and percentages must be TOML integers: tcp_visitors = "64" is refused in the file,
  // although the flag takes the same text. In the same way a boolean must not be quoted.
  const bool numeric = key.unit == Unit::kCount || key.unit == Unit::kPercent;
  if (const auto* text = node.as_string(); text && !numeric && key.unit != Unit::kBool) {
    return fromText(key, text->get());
  }
  if (const auto* truth = node.as_boolean(); truth && key.unit == Unit::kBool) {
    return valueOf(truth->get());
  }
  if (const auto* integer = node.as_integer(); integer && (numeric || key.unit == Unit::kBytes)) {
    // Tested before the cast, which would turn -1 into 18446744073709551615 and put that number
    // into the error.
    if (integer->get() < 0) {
      return Fail(std::to_string(integer->get()) + " is out of range (" + range(key) + ")");
    }
    return checked(key, numberValue(static_cast<std::uint64_t>(integer->get())));
  }
  // Every other pairing ends here: a bare integer for a duration, a float, a date, an array or a
  // table.
  return Fail("expected " + std::string(expected(key.unit)));
}

std::string where(std::string_view path, std::size_t line) {
  return std::string(path) + ":" + std::to_string(line);
}

// A DNS name of labels as CheckName allows them, at least two, lower case.
bool isDomain(std::string_view text) {
  // 253 characters is the longest a DNS name can be in text. An empty text has no dot and fails
  // here too.
  if (text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  // Checks one label per round. For "example.com" the first round checks "example" and drops it
  // with its dot, the second finds no dot, checks "com" and stops.
  while (!text.empty()) {
    const auto dot = text.find('.');
    if (!CheckName(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    // Nothing behind a dot means the name ended in one: "example.com." is refused.
    if (text.empty()) return false;
  }
  return true;
}

// Rules between keys, checked once every value is in.
Result<void> checkTogether(const ResolvedSettings& resolved,
                           const std::map<std::string, std::string, std::less<>>& places) {
  // Looks at the values in force, defaults included, so one key set by the user can clash with
  // another left at its default.
  const ServiceConfig& s = resolved.settings.service;
  // The later of two keys, as the user wrote it, names the mistake.
  const auto fail = [&places](std::string_view first, std::string_view second,
                              const std::string& why) -> Result<void> {
    // `places` holds only keys that the file or a flag set. If `second` was left at its default,
    // the place of `first` is named; if neither was set, the message has no place at all.
    const auto at = places.find(second) != places.end() ? places.find(second) : places.find(first);
    const std::string prefix = at != places.end() ? at->second + ": " : std::string();
    return Fail(prefix + std::string(first) + ", " + std::string(second) + ": " + why);
  };
  // Equal values are allowed: the random drop then has no stretch of its own below the cap.
  if (s.startups.begin > s.startups.full) {
    return fail("handshakes_early_drop", "handshakes", "the drop cannot start above the cap");
  }
  if (s.visitor_windows.initial > s.visitor_windows.max) {
    return fail("visitor_window_initial", "visitor_window_max",
                "the initial window cannot pass the largest");
  }
  // Both empty or both set; one without the other is refused.
  if (s.tls_cert.empty() != s.tls_key.empty()) {
    return fail("tls_cert", "tls_key", "go together");
  }
  const HttpNamesConfig& names = s.http_names;
  if (names.tls_cert.empty() != names.tls_key.empty()) {
    return fail("http_tls_cert", "http_tls_key", "go together");
  }
  // An empty domain turns names off, and then a certificate may still be set without one. This
  // error concerns a single key, so it builds its own prefix instead of using `fail`.
  if (!names.domain.empty()) {
    if (!isDomain(names.domain)) {
      const auto at = places.find("http_domain");
      const std::string prefix = at != places.end() ? at->second + ": " : std::string();
      return Fail(prefix +
                  "http_domain: not a domain of lower-case labels: " + Quote(names.domain));
    }
    // Asking for the certificate is enough: the check above has made sure that its key is set
    // whenever it is.
    if (names.tls_cert.empty()) {
      return fail("http_domain", "http_tls_cert", "a domain needs a certificate for *.DOMAIN");
    }
  }
  return {};
}

}  // namespace

std::span<const SettingKey> SettingKeys() { return keys(); }

// Applies the same rules as ResolveSettings does to one flag and drops the value. Rules between
// keys are not looked at.
Result<void> CheckSettingText(const SettingKey& key, std::string_view text) {
  auto value = fromText(key, text);
  if (!value) return std::unexpected(value.error());
  return {};
}

Result<ResolvedSettings> ResolveSettings(std::string_view path,
                                         std::optional<std::string_view> text,
                                         std::span<const SettingFlag> flags) {
  ResolvedSettings resolved;
  for (const SettingKey& key : keys()) {
    // Every key gets an origin up front; the file and the flags then overwrite the origins of the
    // keys they set.
    resolved.origins.emplace(std::string(key.name), SettingOrigin::kDefault);
  }
  // Where each key was set: "FILE:LINE" or "--flag", for the errors that involve two keys.
  std::map<std::string, std::string, std::less<>> places;
  // No text means that no file was given. An empty text is a file that sets nothing, and goes
  // through the parser.
  if (text) {
    // Debian's toml++ (3.3) reaches __builtin_unreachable on some non-ASCII characters where it
    // looks for white space, so none is read: every key, and every value kxd takes, is ASCII.
    if (const auto wide = std::ranges::find_if(*text, [](char c) { return (c & 0x80) != 0; });
        wide != text->end()) {
      const auto line = 1 + std::count(text->begin(), wide, '\n');
      return Fail(where(path, static_cast<std::size_t>(line)) +
                  ": a character that is not ASCII; settings files are ASCII, comments included");
    }
    toml::parse_result parsed = toml::parse(*text, path);
    if (!parsed) {
      const toml::parse_error& error = parsed.error();
      // The parser's description can quote what stands in the file, so control characters are
      // escaped before they reach a terminal or a log.
      return Fail(where(path, error.source().begin.line) +
                  ": malformed TOML: " + EscapeControls(error.description()));
    }
    // Only the top level is walked, so a section header counts as a key and must be a known one.
    // toml++ keeps a table sorted by key: of several bad settings the first by name is reported,
    // not the first in the file.
    for (auto&& [name, node] : parsed.table()) {
      const std::string line = where(path, name.source().begin.line);
      const SettingKey* key = findKey(name.str());
      if (!key) return Fail(line + ": unknown setting " + Quote(name.str()));
      // A value of the file must be valid even when a flag is about to replace it.
      auto value = fromNode(*key, node);
      if (!value)
        return Fail(line + ": " + std::string(key->name) + ": " + value.error().message());
      key->set(resolved.settings, *value);
      resolved.origins[std::string(key->name)] = SettingOrigin::kFile;
      places[std::string(key->name)] = line;
    }
  }
  // Runs after the file, so a flag wins over it; when a key is given twice, the later one stands.
  for (const auto& [name, given] : flags) {
    const SettingKey* key = findKey(name);
    // Only for messages: the key public_host is reported as --public-host, while the lookup uses
    // the name as given.
    std::string flag = "--" + name;
    std::replace(flag.begin(), flag.end(), '_', '-');
    if (!key) return Fail(flag + ": unknown setting");
    auto value = fromText(*key, given);
    if (!value) return Fail(flag + ": " + value.error().message());
    key->set(resolved.settings, *value);
    resolved.origins[name] = SettingOrigin::kFlag;
    // Replaces the file's line, so that an error between two keys points at the value that is in
    // force.
    places[name] = flag;
  }
  // Has to wait until both sources are in: a pair that clashes in the file alone may be put right
  // by a flag, and the other way round.
  if (auto together = checkTogether(resolved, places); !together) {
    return std::unexpected(together.error());
  }
  return resolved;
}

Result<ResolvedSettings> LoadSettings(const std::string& path, std::span<const SettingFlag> flags) {
  if (path.empty()) return ResolveSettings({}, std::nullopt, flags);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read settings file " + path);
  // One byte more than the limit, so that a file too large shows by filling it, without being read
  // to its end. A file of exactly 1048576 bytes still passes.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's eof and fail bits, which is the normal case
  // here, so only `bad` counts as a read error. gcount then gives the true length.
  if (in.bad()) return Fail("cannot read settings file " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    return Fail(path + ": settings file larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  return ResolveSettings(path, text, flags);
}

// Gives nullopt without a host, so ":8080" is no endpoint.
std::optional<std::pair<std::string, std::uint16_t>> SplitEndpoint(std::string_view text) {
  auto parts = net::SplitHostPort(text);
  if (!parts || parts->first.empty()) return std::nullopt;
  // Port 0, by which a bind asks the system for a free port, is accepted here without asking
  // ParsePort.
  const auto port =
      parts->second == "0" ? std::optional<std::uint16_t>(0) : net::ParsePort(parts->second);
  if (!port) return std::nullopt;
  return std::pair{parts->first, *port};
}

// Most values already sit in `service` and are copied whole; only the two endpoints kept as text
// beside it are split here. One that does not split leaves the host and port that `service` held.
ServiceConfig ToServiceConfig(const Settings& settings) {
  ServiceConfig config = settings.service;
  // Checked when set.
  if (auto http = SplitEndpoint(settings.http))
    std::tie(config.http_host, config.http_port) = *http;
  if (auto ssh = SplitEndpoint(settings.ssh)) std::tie(config.ssh_host, config.ssh_port) = *ssh;
  return config;
}

std::string FormatEffective(const ResolvedSettings& resolved) {
  // Indexed by the value of a SettingOrigin, so these words must keep the order of its
  // enumerators.
  static constexpr std::string_view kOrigins[] = {"default", "file", "flag"};
  std::string out;
  for (const SettingKey& key : keys()) {
    const auto origin = resolved.origins.find(key.name);
    const auto from = origin == resolved.origins.end() ? SettingOrigin::kDefault : origin->second;
    // Each line is valid TOML with the origin as its comment, such as: anonymous = true  # flag
    out += std::string(key.name) + " = " + formatValue(key, key.get(resolved.settings)) + "  # " +
           std::string(kOrigins[static_cast<int>(from)]) + "\n";
  }
  return out;
}

std::string ExampleSettingsFile() {
  std::string out =
      "# kxd settings (TOML). Every key is shown at its default, commented out; a flag on the\n"
      "# command line wins over the file. Durations take ms, s, min or h (\"10s\"), sizes B,\n"
      "# KiB, MiB or GiB (\"128KiB\"). A per-source share counts an IPv4 address or an IPv6\n"
      "# /64. `kxd --check-config --config FILE` shows what is in force; SIGHUP (systemctl\n"
      "# reload kxd) reads the file again, and the keys marked \"restart\" keep their value\n"
      "# until kxd is restarted.\n";
  // The defaults are read from a fresh Settings through the same getters as real values, so the
  // example follows any change to them.
  const Settings defaults;
  for (const SettingKey& key : keys()) {
    // The help has a space behind its comment sign and the setting has none, so removing that one
    // character puts the setting in force.
    out += "\n# " + std::string(key.help) + (key.restart ? " (restart)" : "") + "\n#" +
           std::string(key.name) + " = " + formatValue(key, key.get(defaults)) + "\n";
  }
  return out;
}

// Changes `next` in place so that it can take effect without a restart, and returns the names of
// the keys whose new value was set aside.
std::vector<std::string_view> KeepRestartOnly(const Settings& running, Settings& next) {
  std::vector<std::string_view> kept;
  for (const SettingKey& key : keys()) {
    if (!key.restart) continue;
    const SettingValue was = key.get(running);
    // Compares the written forms, which cover whichever member the key's unit uses. An unchanged
    // key is not reported.
    if (formatValue(key, was) == formatValue(key, key.get(next))) continue;
    key.set(next, was);
    kept.push_back(key.name);
  }
  // The certificate and key are read again, but HTTPS goes on or off only with a restart:
  // clients know the endpoint by its scheme. The names' certificate, with http_domain, stays.
  if (running.service.http_names.tls_cert.empty() != next.service.http_names.tls_cert.empty()) {
    // Certificate and key go back together, since one without the other breaks the rule of
    // checkTogether. If a reload drops both http_domain and its certificate, the loop above has
    // restored the domain, and this brings back the certificate it needs. A changed path, with a
    // certificate before and after, is left as the file has it.
    next.service.http_names.tls_cert = running.service.http_names.tls_cert;
    next.service.http_names.tls_key = running.service.http_names.tls_key;
    kept.push_back("http_tls_cert");
    kept.push_back("http_tls_key");
  }
  if (running.service.tls_cert.empty() != next.service.tls_cert.empty()) {
    // Both go back to their running values, so a certificate added to a kxd that serves plain HTTP
    // stays unused until the restart. Swapping one certificate for another passes.
    next.service.tls_cert = running.service.tls_cert;
    next.service.tls_key = running.service.tls_key;
    kept.push_back("tls_cert");
    kept.push_back("tls_key");
  }
  return kept;
}

}  // namespace kx::service
