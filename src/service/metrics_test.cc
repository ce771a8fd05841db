/*
 * Checks the metrics text from its escaping up to the endpoint's whole HTTP answer. The tests
 * start with single strings and samples, go on to a full exposition built from known counts, then
 * to figures read from the live process, and end with request heads given straight to
 * AnswerMetricsHead, with no socket. samplesOf is the parser between FormatMetrics and the
 * expected values: it checks the layout as it goes and returns a map that the test looks up by
 * name and labels.
 */
#include "service/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "service/metrics_server.h"
#include "tests/support/temp_dir.h"

namespace kx::service {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

TEST(MetricsTest, HelpAndLabelValuesAreEscaped) {
  struct Case {
    std::string_view text;
    std::string_view help;   // as a # HELP line carries it
    std::string_view label;  // as a quoted label value carries it
  };
  // The two escapes differ in the double quote alone: a HELP line carries it as it is, while a
  // label value, itself quoted, needs a backslash before it. The fifth text puts a backslash, a
  // quote and a newline side by side, so its 3 characters become 5 as help and 6 as a label.
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {R"(say "hi")", R"(say "hi")", R"(say \"hi\")"},
      {"\\\"\n", R"(\\"\n)", R"(\\\"\n)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHelp(c.text), c.help) << c.text;
    EXPECT_EQ(EscapeLabelValue(c.text), c.label) << c.text;
  }

  Exposition out;
  out.Family("x_total", "counter", "Counts \\ things\non two lines.");
  const Label labels[] = {{"a", "1"}, {"b", "q\"\\\n"}};
  // The explicit types give one sample each of an unsigned, a signed and a floating-point value;
  // the last two also show that a sample without labels has no braces.
  out.Sample("x_total", labels, std::uint64_t{7});
  out.Sample("x_total", {}, std::int64_t{-2});
  out.Sample("x_total", {}, 0.25);
  EXPECT_EQ(out.text(),
            "# HELP x_total Counts \\\\ things\\non two lines.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"1\",b=\"q\\\"\\\\\\n\"} 7\n"
            "x_total -2\n"
            "x_total 0.25\n");
}

// The samples of an exposition, by "name{labels}", after checking its layout: every sample
// belongs to the family whose HELP and TYPE lines came last, each family is declared once, and
// counters end in _total.
std::map<std::string, std::string> samplesOf(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::set<std::string> families;
  std::string family, type;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      // The name starts after the 7 characters of "# HELP " and ends at the next space: in "# HELP
      // x_total Counts" that space is at 14, and 14 - 7 gives the 7 characters of "x_total".
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << "declared twice: " << family;
      // Prefix, name and the space after it take 8 + family.size() characters, so a longer line
      // has at least one character of help.
      EXPECT_GT(line.size(), 8 + family.size()) << "no help text: " << family;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // Comparing one character past the name takes in the space, so a longer name that merely
      // begins with this family's does not pass.
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
      type = line.substr(8 + family.size());
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      if (type == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << family;
        // Parsers name a counter's family without _total: no other family may have that name.
        EXPECT_FALSE(families.contains(family.substr(0, family.size() - 6))) << family;
      } else {
        // The same clash in the other order. `families` holds only what was declared so far, so
        // the counter's branch finds a gauge "x" declared before "x_total", and this one finds
        // "x_total" declared before the gauge "x".
        EXPECT_FALSE(families.contains(family + "_total")) << family;
      }
      continue;
    }
    // Searched from the end, because a quoted label value may itself contain spaces while the
    // number after the last one does not.
    const auto space = line.rfind(' ');
    const std::string key = line.substr(0, space);
    // Without labels find returns npos, and substr then yields the whole key as the name.
    EXPECT_EQ(key.substr(0, key.find('{')), family) << "a sample outside its family: " << line;
    samples[key] = line.substr(space + 1);
  }
  return samples;
}

TEST(MetricsTest, EveryFigureIsShownWithItsHelpTypeAndLabels) {
  Metrics metrics;
  metrics.TunnelAttached(tunnel::Protocol::kUdp);
  metrics.TunnelAttached(tunnel::Protocol::kUdp);
  metrics.TunnelDetached(tunnel::Protocol::kUdp);
  metrics.SignIn(Decision::kWrongCode);
  metrics.Attach(Decision::kHeldElsewhere);
  metrics.Handshake(HandshakeEnd::kTimedOut);
  metrics.Refused(Limit::kTcpVisitorsPerSource);
  metrics.Refused(Limit::kTcpVisitorsPerSource);
  metrics.Evicted(Eviction::kChannels);
  metrics.ssh_connections.Up();
  metrics.tcp_visitors_total.Add(3);
  metrics.visitor_to_client_bytes.Add(1000);
  metrics.client_to_visitor_bytes.Add(5);
  metrics.log_lines_suppressed.Add(17);
  // max_fds is left unset on purpose: the test later expects its family to be missing.
  ProcessFigures process;
  process.open_fds = 12;
  process.resident_memory_bytes = 4096;
  process.cpu_seconds = 1.5;
  const auto samples = samplesOf(FormatMetrics(metrics, process));

  const std::map<std::string, std::string> want = {
      {R"(kxd_tunnels_attached{protocol="udp"})", "1"},
      {R"(kxd_tunnels_attached{protocol="http"})", "0"},
      {R"(kxd_sign_ins_total{result="wrong_code"})", "1"},
      {R"(kxd_sign_ins_total{result="granted"})", "0"},
      {R"(kxd_attaches_total{result="held_elsewhere"})", "1"},
      {R"(kxd_ssh_handshakes_total{result="timed_out"})", "1"},
      {R"(kxd_ssh_handshakes_total{result="completed"})", "0"},
      {R"(kxd_refusals_total{limit="tcp_visitors_per_source"})", "2"},
      {R"(kxd_refusals_total{limit="handshakes"})", "0"},
      {R"(kxd_udp_flows_evicted_total{limit="udp_channels"})", "1"},
      {"kxd_ssh_connections", "1"},
      {"kxd_tcp_visitors_total", "3"},
      {R"(kxd_relayed_bytes_total{direction="visitor_to_client"})", "1000"},
      {R"(kxd_relayed_bytes_total{direction="client_to_visitor"})", "5"},
      {"kxd_log_lines_suppressed_total", "17"},
      {"process_open_fds", "12"},
      {"process_resident_memory_bytes", "4096"},
      {"process_cpu_seconds_total", "1.5"},
  };
  for (const auto& [key, value] : want) {
    const auto it = samples.find(key);
    // Stops the test here when the key is missing, since the next line dereferences the iterator.
    ASSERT_NE(it, samples.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // A figure that could not be read is left out, not shown as 0.
  EXPECT_FALSE(samples.contains("process_max_fds"));
  // Every limit, every handshake end and every eviction has its sample, zero or not.
  std::size_t refusals = 0;
  // Each comparison adds 1 or 0, so the sum is the number of samples in the family.
  for (const auto& [key, value] : samples) refusals += key.starts_with("kxd_refusals_total{");
  EXPECT_EQ(refusals, static_cast<std::size_t>(Limit::kCount));
  // A sign-in is never held elsewhere; an attach never has an unknown protocol.
  EXPECT_FALSE(samples.contains(R"(kxd_sign_ins_total{result="held_elsewhere"})"));
  EXPECT_FALSE(samples.contains(R"(kxd_attaches_total{result="unknown_protocol"})"));
}

TEST(MetricsTest, ProcessFiguresFollowTheProcess) {
  const ProcessFigures before = ReadProcessFigures();
  // The expectations below dereference these optionals, so an unset one has to end the test here.
  ASSERT_TRUE(before.open_fds && before.max_fds && before.resident_memory_bytes &&
              before.cpu_seconds);
  // Kept open across the second reading, which must therefore count exactly one descriptor more.
  // Nothing else in the process may open or close one between the two readings.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ProcessFigures after = ReadProcessFigures();
  ::close(fd);
  EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
  EXPECT_LE(*after.open_fds, *after.max_fds);
  // A floor of 1 MiB (1048576) tells bytes from a smaller unit: 10 MiB counted in pages of 4 KiB
  // would be 2560 and fail.
  EXPECT_GT(*after.resident_memory_bytes, 1u << 20);
  // Equality is allowed, as the CPU clock need not advance between two readings so close together.
  EXPECT_GE(*after.cpu_seconds, *before.cpu_seconds);
}

TEST(MetricsTest, EndpointAnswersMetricsHealthAndNothingElse) {
  testing::TempDir dir;
  const std::string codes = dir.File("codes");
  Metrics metrics;
  metrics.Refused(Limit::kConnections);
  struct Case {
    std::string head;
    bool listening;
    std::string codes_text;  // none: no codes file
    std::string status_line;
    std::string body_start;
  };
  // A well-formed line of the codes file: 64 hex digits where the hash stands, then protocol, port
  // and state.
  const std::string valid_line = std::string(64, 'a') + " tcp 20000 active\n";
  // The second case shows that /metrics answers even while the service is not listening, and that
  // a query does not change the path matched. The last two are refused before any route is picked:
  // one head announces a body, the other has no space after its method.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x", true, "", "HTTP/1.1 200 OK", "# HELP kxd_"},
      {"GET /metrics?x=1 HTTP/1.0", false, "", "HTTP/1.1 200 OK", "# HELP kxd_"},
      {"GET /healthz HTTP/1.1", true, "", "HTTP/1.1 200 OK", "ok\n"},
      {"GET /healthz HTTP/1.1", true, valid_line, "HTTP/1.1 200 OK", "ok\n"},
      {"GET /healthz HTTP/1.1", false, valid_line, "HTTP/1.1 503 Service Unavailable",
       "not listening\n"},
      {"GET /healthz HTTP/1.1", true, "not a line\n", "HTTP/1.1 503 Service Unavailable",
       "codes unreadable: codes file " + codes + " line 1 is malformed\n"},
      {"POST /metrics HTTP/1.1", true, "", "HTTP/1.1 404 Not Found", ""},
      {"GET /api/connection HTTP/1.1", true, "", "HTTP/1.1 404 Not Found", ""},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 5", true, "", "HTTP/1.1 413 Payload Too Large",
       ""},
      {"GET/metrics", true, "", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Each case starts without a codes file; otherwise the malformed one would still be there for
    // the cases after it. Removing a file that does not exist is no error.
    std::filesystem::remove(codes);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the answer reads it.
    if (!c.codes_text.empty()) std::ofstream(codes) << c.codes_text;
    metrics.listening = c.listening;
    const std::string answer = AnswerMetricsHead(c.head, metrics, codes);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 60);
    const auto body = answer.find("\r\n\r\n");
    // Guards the substr below: npos + 4 would wrap round to a small offset.
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(answer.substr(body + 4).starts_with(c.body_start)) << answer.substr(body + 4, 60);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    // Scrapes in the exposition's type, health answers in plain text, errors without a body.
    std::string type = c.head.starts_with("GET /metrics") ? std::string(kExpositionContentType)
                                                          : "text/plain; charset=utf-8";
    if (c.body_start.empty()) type.clear();
    // The name, colon and space are 14 characters, so the value runs from at + 14 to the end of
    // its line. A missing header compares as the empty string, which is what an error expects.
    const auto at = answer.find("Content-Type: ");
    EXPECT_EQ(
        at == std::string::npos ? "" : answer.substr(at + 14, answer.find("\r\n", at) - at - 14),
        type);
  }
}

}  // namespace
}  // namespace kx::service
