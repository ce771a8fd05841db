// kxd: the reference tunnel service. See docs/kxd.md and `kxd --help`.
#include <sys/resource.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/init.h"
#include "crypto/util.h"
#include "platform/memory.h"
#include "service/codes.h"
#include "service/codes_edit.h"
#include "service/options.h"
#include "service/service.h"
#include "service/settings.h"

namespace {

using kx::service::ServeOptions;

// After a stop signal, connections get this long to wind down before the process ends.
constexpr std::chrono::seconds kStopGrace{2};

int fail(const std::string& message) {
  std::fprintf(stderr, "kxd: %s\n", message.c_str());
  return 1;
}

// A service of many connections needs many descriptors: the soft limit goes up to the hard one
// that the administrator allows, as far as kRaisedDescriptors.
constexpr rlim_t kRaisedDescriptors = 65536;
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kRaisedDescriptors);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// `kxd code list`: the codes, then a warning for each malformed line, which leaves every
// sign-in with a code undecided (status 1 then).
int listCodes(const kx::service::ListCodesCommand& command) {
  auto listing = kx::service::ListCodes(command.codes);
  if (!listing) return fail(listing.error().message());
  for (const std::string& line : kx::service::FormatListing(listing->entries)) {
    std::printf("%s\n", line.c_str());
  }
  for (int number : listing->malformed_lines) {
    std::fprintf(stderr,
                 "kxd: codes file %s line %d is malformed: sign-ins with a code are "
                 "undecided until it is mended\n",
                 command.codes.c_str(), number);
  }
  const bool flushed = std::fflush(stdout) == 0;
  return flushed && listing->malformed_lines.empty() ? 0 : 1;
}

// `kxd code pause|resume|revoke`: one line saying what was done.
int changeCode(const kx::service::ChangeCodeCommand& command) {
  using kx::service::CodeChange;
  auto changed = kx::service::ChangeCode(command.codes, command.prefix, command.change);
  if (!changed) return fail(changed.error().message());
  const char* done = command.change == CodeChange::kPause    ? "paused"
                     : command.change == CodeChange::kResume ? "active"
                                                             : "revoked";
  std::printf("%s %s %u %s\n", kx::service::HashPrefix(*changed).c_str(),
              std::string(kx::service::ProtocolName(changed->protocol)).c_str(),
              static_cast<unsigned>(changed->port), done);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

void writeLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// SIGHUP: the settings file read again with the same flags, and the certificate and key.
// Either all of it is taken or, with one line saying why, none.
void reload(const ServeOptions& options, kx::service::Settings& running,
            kx::service::Service& service) {
  auto next = kx::service::LoadSettings(options.config, options.settings);
  if (!next) {
    writeLine("reload failed, settings kept: " + next.error().message());
    return;
  }
  const auto kept = kx::service::KeepRestartOnly(running, next->settings);
  kx::service::ServiceConfig config = kx::service::ToServiceConfig(next->settings);
  if (auto applied = service.Reload(config); !applied) {
    writeLine("reload failed, settings kept: " + applied.error().message());
    return;
  }
  running = std::move(next->settings);
  std::string line = "settings reloaded";
  if (!kept.empty()) {
    line += "; kept until a restart:";
    for (std::size_t i = 0; i < kept.size(); ++i)
      line += (i == 0 ? " " : ", ") + std::string(kept[i]);
  }
  writeLine(line);
}

void waitForHangUp(asio::signal_set& hangups, const ServeOptions& options,
                   kx::service::Settings& running, kx::service::Service& service) {
  hangups.async_wait([&](asio::error_code ec, int) {
    if (ec) return;
    reload(options, running, service);
    waitForHangUp(hangups, options, running, service);
  });
}

int serve(const ServeOptions& options) {
  if (options.example_config) {
    std::fputs(kx::service::ExampleSettingsFile().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto resolved = kx::service::LoadSettings(options.config, options.settings);
  if (!resolved) {
    std::fprintf(stderr, "kxd: %s\n", resolved.error().message().c_str());
    return 2;
  }
  if (options.check_config) {
    std::fputs(kx::service::FormatEffective(*resolved).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  raiseDescriptorLimit();
  kx::service::Settings running = resolved->settings;
  kx::service::ServiceConfig config = kx::service::ToServiceConfig(running);
  config.log = writeLine;

  asio::io_context io;
  // The stop signals are caught before the service starts: its metadata endpoint answers on a
  // thread of its own at once, so a caller may signal as soon as the endpoints are printed, and
  // a signal that came before the handler would end kxd without its clean stop. SIGHUP too,
  // whose default would end kxd.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::signal_set hangups(io, SIGHUP);
  auto service = kx::service::Service::Start(io.get_executor(), std::move(config));
  if (!service) return fail(service.error().message());
  std::printf("metadata: %s\nssh: %s\n", (*service)->metadata_origin().c_str(),
              (*service)->ssh_address().c_str());
  if (!running.service.metrics.empty()) {
    std::printf("metrics: %s\n", (*service)->metrics_address().c_str());
  }
  if ((*service)->https_port() != 0) std::printf("https: %u\n", (*service)->https_port());
  if ((*service)->plain_http_port() != 0) {
    std::printf("http: %u\n", (*service)->plain_http_port());
  }
  std::fflush(stdout);

  signals.async_wait([&](asio::error_code ec, int) {
    if (ec) return;
    hangups.cancel();
    (*service)->Stop();
    io.stop();
  });
  waitForHangUp(hangups, options, running, **service);
  io.run();
  // Let the closed connections and tunnels finish their coroutines, within a bound.
  hangups.cancel();
  (*service)->Stop();
  io.restart();
  io.run_for(kStopGrace);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a visitor's channel buffer that grew to megabytes and is freed goes
  // back to the system, rather than into a heap whose thresholds glibc raised after it.
  kx::platform::KeepAllocatorThresholdsFixed();
  std::signal(SIGPIPE, SIG_IGN);
  kx::crypto::Init();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = kx::service::ParseCommand(args);
  if (!command) {
    std::fprintf(stderr, "kxd: %s\nRun \"kxd --help\" for usage.\n",
                 command.error().message().c_str());
    return 2;
  }
  if (std::holds_alternative<kx::service::HelpCommand>(*command)) {
    std::fputs(std::string(kx::service::Usage()).c_str(), stdout);
    return 0;
  }
  if (auto* make = std::get_if<kx::service::NewCodeCommand>(&*command)) {
    auto code = kx::service::NewCode(make->codes, make->protocol, make->ports, make->name);
    if (!code) return fail(code.error().message());
    std::fwrite(code->data(), 1, code->size(), stdout);
    std::fputc('\n', stdout);
    const bool flushed = std::fflush(stdout) == 0;
    // The only copy of the credential: gone once printed.
    kx::crypto::Wipe(
        kx::MutableByteView(reinterpret_cast<std::uint8_t*>(code->data()), code->size()));
    return flushed ? 0 : 1;
  }
  if (auto* list = std::get_if<kx::service::ListCodesCommand>(&*command)) return listCodes(*list);
  if (auto* change = std::get_if<kx::service::ChangeCodeCommand>(&*command)) {
    return changeCode(*change);
  }
  return serve(std::get<ServeOptions>(*command));
}
