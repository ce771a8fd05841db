#pragma once

// What kxd counts for its operators, and the Prometheus text exposition format (version 0.0.4)
// that shows it. The figures are atomics: the io thread and the metadata endpoint's thread
// update them as things happen, one relaxed add each, and the metrics endpoint's own thread
// reads them when scraped (see metrics_server.h). Every label value comes from a fixed enum
// below: no label ever carries a code, a hash, an address or anything else a client chooses.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tunnel/protocol.h"

namespace kx::service {

/// A figure that only goes up. Any thread may add and read.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  /// The cell itself, for code that adds to it without knowing of metrics (the relay).
  std::atomic<std::uint64_t>* cell() { return &value_; }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// A figure of what is there now: up by one as a thing begins, down by one as it ends. Any
/// thread may change and read.
class Gauge {
 public:
  void Up() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Down() { value_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

/// How a sign-in or an attach was decided.
enum class Decision : std::uint8_t {
  kGranted,
  /// No such code (or not a code at all); for an attach: its line is gone since the sign-in,
  /// or names another port now.
  kWrongCode,
  kPaused,
  /// The code is for another protocol; for an attach: the request of another protocol's kind.
  kOtherProtocol,
  /// An attach whose code's tunnel another connection holds.
  kHeldElsewhere,
  /// Not decided: the codes file could not be read, or no descriptor was left (the client is
  /// told to come back, never refused).
  kUndecided,
  /// A sign-in without a code while anonymous tunnels are off (an attach: turned off since).
  kAnonymousOff,
  /// A sign-in whose user name names no protocol.
  kUnknownProtocol,
  /// An attach for which no public port could be bound (the code's port is taken, or every
  /// anonymous port is).
  kNoPort,
  /// A malformed attach request, or a second tunnel on the same connection.
  kInvalid,
  kCount
};

/// How the SSH handshake of a connection (key exchange and sign-in) ended.
enum class HandshakeEnd : std::uint8_t { kCompleted, kFailed, kTimedOut, kCount };

/// The limits that refuse something, one per cap of docs/kxd.md (Limits).
enum class Limit : std::uint8_t {
  kHandshakes,            ///< connections not signed in yet, overall (early drop included)
  kHandshakesPerSource,   ///< ... of one source network
  kConnections,           ///< SSH connections, overall
  kConnectionsPerSource,  ///< ... of one source network
  kMetadataConnections,   ///< metadata connections at once, overall
  kMetadataConnectionsPerSource,
  kMetadataHead,          ///< a metadata request head over its size (431)
  kTcpVisitors,           ///< TCP visitors of one tunnel, overall
  kTcpVisitorsPerSource,  ///< ... of one source network
  kUdpNewFlows,           ///< a datagram that would start a flow past the tunnel's rate
  kUdpFlows,              ///< a new flow that found no place even after an eviction
  kDescriptorReserve,     ///< an SSH or metadata connection accepted into the descriptor reserve
  kCount
};

/// Why a UDP flow was ended to make room for a new one.
enum class Eviction : std::uint8_t {
  kPerSource,  ///< its source network was at its share
  kFlows,      ///< the tunnel was at its flows
  kChannels,   ///< every channel place at the client was taken
  kCount
};

/// Everything kxd counts. Shared by the service's parts (and threads) through a shared_ptr;
/// each event is one call.
class Metrics {
 public:
  void TunnelAttached(tunnel::Protocol protocol) { tunnels_[index(protocol)].Up(); }
  void TunnelDetached(tunnel::Protocol protocol) { tunnels_[index(protocol)].Down(); }
  void SignIn(Decision decision) { sign_ins_[index(decision)].Add(); }
  void Attach(Decision decision) { attaches_[index(decision)].Add(); }
  void Handshake(HandshakeEnd end) { handshakes_[index(end)].Add(); }
  void Refused(Limit limit) { refusals_[index(limit)].Add(); }
  void Evicted(Eviction why) { evictions_[index(why)].Add(); }

  /// SSH connections, from accept to the end of their session.
  Gauge ssh_connections;
  /// TCP visitors connected now, and in all.
  Gauge tcp_visitors;
  Counter tcp_visitors_total;
  /// UDP flows now, and in all.
  Gauge udp_flows;
  Counter udp_flows_total;
  /// Visitors' bytes relayed each way, in bytes (a UDP datagram's payload without its frame).
  Counter visitor_to_client_bytes;
  Counter client_to_visitor_bytes;
  /// Log lines left out by the log budgets.
  Counter log_lines_suppressed;

  /// True while every listener of the service is bound and it has not stopped; the health
  /// check's first half.
  std::atomic<bool> listening{false};

  std::int64_t tunnels(tunnel::Protocol protocol) const {
    return tunnels_[index(protocol)].value();
  }
  std::uint64_t sign_ins(Decision d) const { return sign_ins_[index(d)].value(); }
  std::uint64_t attaches(Decision d) const { return attaches_[index(d)].value(); }
  std::uint64_t handshakes(HandshakeEnd e) const { return handshakes_[index(e)].value(); }
  std::uint64_t refusals(Limit limit) const { return refusals_[index(limit)].value(); }
  std::uint64_t evictions(Eviction why) const { return evictions_[index(why)].value(); }

 private:
  template <class Enum>
  static std::size_t index(Enum value) {
    return static_cast<std::size_t>(value);
  }

  std::array<Gauge, 3> tunnels_;  // by tunnel::Protocol
  std::array<Counter, static_cast<std::size_t>(Decision::kCount)> sign_ins_;
  std::array<Counter, static_cast<std::size_t>(Decision::kCount)> attaches_;
  std::array<Counter, static_cast<std::size_t>(HandshakeEnd::kCount)> handshakes_;
  std::array<Counter, static_cast<std::size_t>(Limit::kCount)> refusals_;
  std::array<Counter, static_cast<std::size_t>(Eviction::kCount)> evictions_;
};

/// The label values of the enums above, as the exposition shows them ("wrong_code").
std::string_view LabelValue(Decision decision);
std::string_view LabelValue(HandshakeEnd end);
std::string_view LabelValue(Limit limit);
std::string_view LabelValue(Eviction why);

/// What the process itself uses, as Prometheus' own client libraries name it; a figure that
/// could not be read is left out.
struct ProcessFigures {
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<double> cpu_seconds;
};

/// Reads this process's figures from /proc/self.
ProcessFigures ReadProcessFigures();

/// Writes metric families in the Prometheus text exposition format, version 0.0.4: each
/// family's "# HELP" and "# TYPE" lines, then its samples, one per line.
class Exposition {
 public:
  using Labels = std::span<const std::pair<std::string_view, std::string_view>>;

  /// Starts a family `name` of `type` ("counter", "gauge") with `help` text (escaped).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  /// One sample `name{labels} value`; label values are escaped.
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);

  const std::string& text() const { return text_; }

 private:
  void sampleStart(std::string_view name, Labels labels);
  std::string text_;
};

/// Help text as a "# HELP" line carries it: backslash and line feed escaped (\\, \n).
std::string EscapeHelp(std::string_view text);
/// A label value as a sample carries it between quotes: backslash, double quote and line feed
/// escaped (\\, \", \n).
std::string EscapeLabelValue(std::string_view text);

/// The whole exposition of kxd's figures and the process's.
std::string FormatMetrics(const Metrics& metrics, const ProcessFigures& process);

/// The Content-Type of FormatMetrics' text.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kx::service
