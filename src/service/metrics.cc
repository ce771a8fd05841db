/*
 * Turns the running counts and the process's own resource figures into one Prometheus text page.
 * FormatMetrics walks the families in a fixed order and appends each to a single Exposition, whose
 * string it returns by copy. A family has to be opened before its samples are written, and the
 * helpers labelled and single keep that order for most of them. Enum values become label text
 * through name tables indexed by the enum's number, so table and enum must change together.
 * ReadProcessFigures fills its optional figures one by one, and one that stays empty leaves its
 * family off the page.
 */
#include "service/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>

namespace kx::service {
namespace {

using Labels = Exposition::Labels;
using Label = std::pair<std::string_view, std::string_view>;

// The results each family shows: a sign-in is never "held_elsewhere", an attach never
// "unknown_protocol".
constexpr std::array kSignInResults = {Decision::kGranted,        Decision::kWrongCode,
                                       Decision::kPaused,         Decision::kOtherProtocol,
                                       Decision::kUndecided,      Decision::kAnonymousOff,
                                       Decision::kUnknownProtocol};
// Only decisions in these two lists reach the page, because labelled walks the list and not the
// enum. A new Decision that is counted but not listed here or above stays invisible.
constexpr std::array kAttachResults = {
    Decision::kGranted,       Decision::kWrongCode,     Decision::kPaused,
    Decision::kOtherProtocol, Decision::kHeldElsewhere, Decision::kUndecided,
    Decision::kAnonymousOff,  Decision::kNoPort,        Decision::kInvalid};

// Builds the list of an enum's values by casting 0 up to kCount - 1, so the enumerators must run
// from 0 without gaps and kCount must stay last. HandshakeEnd, whose kCount is 3, yields
// kCompleted, kFailed, kTimedOut.
template <class Enum>
constexpr auto allOf() {
  std::array<Enum, static_cast<std::size_t>(Enum::kCount)> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Enum>(i);
  return all;
}

// Works in one pass over the input, so a backslash it adds is never escaped again. A line feed
// left as it is would end the line early and break the format. Double quotes are escaped only when
// quote is set, since help text is not enclosed in quotes.
void escapeInto(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A family whose samples carry one label, `label`, with a value for each of `values`.
template <class Enum, std::size_t N, class Read>
void labelled(Exposition& out, std::string_view name, std::string_view type, std::string_view help,
              std::string_view label, const std::array<Enum, N>& values, Read read) {
  out.Family(name, type, help);
  for (const Enum value : values) {
    // The views in this array only have to live until Sample returns, which copies their
    // characters into the text.
    const Label labels[] = {{label, LabelValue(value)}};
    out.Sample(name, labels, read(value));
  }
}

// A family of one sample without labels.
template <class Value>
void single(Exposition& out, std::string_view name, std::string_view type, std::string_view help,
            Value value) {
  out.Family(name, type, help);
  // The empty label list makes sampleStart leave out the braces, and the type of value picks the
  // Sample overload: unsigned for counters, signed for gauges, double for CPU time.
  out.Sample(name, {}, value);
}

// The label values of each enum, in the enum's order.
constexpr std::array<std::string_view, static_cast<std::size_t>(Decision::kCount)> kDecisions = {
    "granted",   "wrong_code",    "paused",           "other_protocol", "held_elsewhere",
    "undecided", "anonymous_off", "unknown_protocol", "no_port",        "invalid"};
constexpr std::array<std::string_view, static_cast<std::size_t>(HandshakeEnd::kCount)>
    kHandshakeEnds = {"completed", "failed", "timed_out"};
// The position is the only link to Limit, so a limit inserted in the middle of the enum needs its
// name at the same place here. One name too many does not compile, but one too few compiles and
// leaves an empty name at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(Limit::kCount)> kLimits = {
    "handshakes",
    "handshakes_per_source",
    "connections",
    "connections_per_source",
    "metadata_connections",
    "metadata_connections_per_source",
    "metadata_request_head",
    "tcp_visitors",
    "tcp_visitors_per_source",
    "udp_new_flow_rate",
    "udp_flows",
    "descriptor_reserve"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Eviction::kCount)> kEvictions = {
    "udp_flows_per_source", "udp_flows", "udp_channels"};

// The label value of `value` in `names`; an out-of-range value (kCount) gets the last name.
template <class Enum, std::size_t N>
std::string_view labelOf(const std::array<std::string_view, N>& names, Enum value) {
  // The clamp keeps the index inside the table: HandshakeEnd::kCount is 3 and the table has 3
  // names, so min(3, 2) picks "timed_out".
  return names[std::min(static_cast<std::size_t>(value), N - 1)];
}

}  // namespace

// labelled finds these overloads by the type of the value, so a further enum shown through it
// needs its own table and overload.
std::string_view LabelValue(Decision decision) { return labelOf(kDecisions, decision); }
std::string_view LabelValue(HandshakeEnd end) { return labelOf(kHandshakeEnds, end); }
std::string_view LabelValue(Limit limit) { return labelOf(kLimits, limit); }
std::string_view LabelValue(Eviction why) { return labelOf(kEvictions, why); }

std::string EscapeHelp(std::string_view text) {
  std::string out;
  escapeInto(out, text, false);
  return out;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  escapeInto(out, text, true);
  return out;
}

// Samples of the family must follow directly, before the next Family call; nothing here checks
// that. Only the help text is escaped, so name and type must be plain words.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  escapeInto(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Writes everything before the value, including the space, for example
// kxd_relayed_bytes_total{direction="visitor_to_client"} and a blank. Each Sample overload then
// adds the number and the line feed that completes the line.
void Exposition::sampleStart(std::string_view name, Labels labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      escapeInto(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void Exposition::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  sampleStart(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, std::int64_t value) {
  sampleStart(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  sampleStart(name, labels);
  // to_chars gives the shortest digits that read back as the same double, whatever the locale, and
  // 64 characters are more than that form needs. It writes no terminating zero, so the end pointer
  // bounds the append.
  char digits[64];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  text_.append(digits, ec == std::errc() ? end : digits);
  text_ += '\n';
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the other entries are named by descriptor number. With 0, 1 and 2 open
      // and the directory itself on 3, entries reaches 4 and the figure is 3.
      if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(dir);
    // The directory's own descriptor was among them.
    if (entries > 0) figures.open_fds = entries - 1;
  }
  rlimit files{};
  // An unlimited soft limit has no number to show, so max_fds stays empty, just as when the call
  // fails.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = files.rlim_cur;
  }
  // statm: size and resident set, in pages.
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which the unsigned cast would turn into a huge factor, hence
    // the check on page. With 4096-byte pages, 25 resident pages give 102400 bytes.
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2 && page > 0) {
      figures.resident_memory_bytes = resident * static_cast<unsigned long long>(page);
    }
    std::fclose(statm);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // Joins whole seconds and microseconds: 2 s and 500000 us become 2.5.
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    figures.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return figures;
}

// Each figure is loaded on its own while other threads go on counting, so the page is not a
// snapshot of one instant and related figures may differ slightly.
std::string FormatMetrics(const Metrics& m, const ProcessFigures& process) {
  Exposition out;
  constexpr std::array kProtocols = {tunnel::Protocol::kHttp, tunnel::Protocol::kTcp,
                                     tunnel::Protocol::kUdp};
  // Written out by hand because the label text comes from ProtocolName, not from a LabelValue
  // overload.
  out.Family("kxd_tunnels_attached", "gauge", "Tunnels attached now, by protocol.");
  for (const tunnel::Protocol protocol : kProtocols) {
    const Label labels[] = {{"protocol", tunnel::ProtocolName(protocol)}};
    out.Sample("kxd_tunnels_attached", labels, m.tunnels(protocol));
  }
  labelled(out, "kxd_sign_ins_total", "counter",
           "SSH sign-ins (password tries), by how they were decided.", "result", kSignInResults,
           [&](Decision d) { return m.sign_ins(d); });
  labelled(out, "kxd_attaches_total", "counter",
           "Requests to attach a tunnel, by how they were decided.", "result", kAttachResults,
           [&](Decision d) { return m.attaches(d); });
  single(out, "kxd_ssh_connections", "gauge", "SSH connections now, signed in or not.",
         m.ssh_connections.value());
  // Every outcome gets a sample even while its count is 0, so the series exist from the first
  // scrape.
  labelled(out, "kxd_ssh_handshakes_total", "counter",
           "SSH handshakes (key exchange and sign-in), by how they ended.", "result",
           allOf<HandshakeEnd>(), [&](HandshakeEnd e) { return m.handshakes(e); });
  single(out, "kxd_tcp_visitors_connected", "gauge", "TCP visitors connected now.",
         m.tcp_visitors.value());
  single(out, "kxd_tcp_visitors_total", "counter", "TCP visitors accepted.",
         m.tcp_visitors_total.value());
  single(out, "kxd_udp_flows_active", "gauge", "UDP visitor flows now.", m.udp_flows.value());
  single(out, "kxd_udp_flows_total", "counter", "UDP visitor flows started.",
         m.udp_flows_total.value());
  labelled(out, "kxd_udp_flows_evicted_total", "counter",
           "UDP flows ended to make room for a new flow, by the limit that was reached.", "limit",
           allOf<Eviction>(), [&](Eviction e) { return m.evictions(e); });
  out.Family("kxd_relayed_bytes_total", "counter",
             "Visitors' bytes relayed, by direction (UDP: datagram payloads).");
  // Two separate counters share one family, so it is opened once and each direction adds its own
  // sample.
  const Label to_client[] = {{"direction", "visitor_to_client"}};
  out.Sample("kxd_relayed_bytes_total", to_client, m.visitor_to_client_bytes.value());
  const Label to_visitor[] = {{"direction", "client_to_visitor"}};
  out.Sample("kxd_relayed_bytes_total", to_visitor, m.client_to_visitor_bytes.value());
  labelled(out, "kxd_refusals_total", "counter",
           "Connections, requests and new flows refused, by the limit that refused them.", "limit",
           allOf<Limit>(), [&](Limit l) { return m.refusals(l); });
  single(out, "kxd_log_lines_suppressed_total", "counter", "Log lines left out by the log budgets.",
         m.log_lines_suppressed.value());

  // A figure that could not be read is omitted with its whole family, since a 0 would look like a
  // real measurement.
  if (process.open_fds) {
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", *process.open_fds);
  }
  if (process.max_fds) {
    single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           *process.max_fds);
  }
  if (process.resident_memory_bytes) {
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           *process.resident_memory_bytes);
  }
  if (process.cpu_seconds) {
    single(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", *process.cpu_seconds);
  }
  return out.text();
}

}  // namespace kx::service
