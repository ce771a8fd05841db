// The HTTPS transfer on POSIX systems. libcurl makes the exchange, in a short-lived process of
// its own: the program starts its own executable again (/proc/self/exe) as a transfer process,
// which loads libcurl with dlopen, makes the one GET and hands the response back over a socket
// pair. libcurl's dependencies on Debian (about thirty libraries: OpenSSL, GnuTLS, Kerberos,
// LDAP, ...) thus never map into the long-running program, where they cost several MiB of
// resident memory for a request made once per attempt; OpenSSL's libraries could not even be
// unloaded again after a dlopen in this process.
//
// The transfer process is the same executable: a constructor of this file, run before main,
// recognises it by an environment variable and serves the request instead of starting the
// program. So every program that makes the request (kx, the tests, the benchmarks) is its own
// transfer process, of the same build.
//
// What goes between the two: the request as three lines (the time limit in milliseconds, the
// body limit in bytes, the URL), then the end of the stream; back, once the final headers are
// in, the status as four bytes (most significant first), then the body as it arrives, then the
// end of the stream. A stream that ends before the status means no response.
//
// The variable alone makes no transfer process: descriptor 3 must also be a Unix stream socket
// whose peer is the parent process (the pair's maker, as SO_PEERCRED names it), and the request
// must have exactly the form above with every field in its bounds. A process that finds the
// variable without such a socket (set by hand, or inherited into a service's environment) drops
// it and runs as the program it is; a malformed request gets no answer.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only the declarations are used: the library itself is loaded by the transfer process.
#include <curl/curl.h>

#include "platform/https_transfer.h"

extern char** environ;

namespace kx::platform::https {
namespace {

// Set in the transfer process's environment to the number of its end of the socket pair.
constexpr char kTransferVariable[] = "KX_HTTPS_TRANSFER_FD";
constexpr int kTransferFd = 3;
constexpr char kTransferFdText[] = "3";

// Bounds of the request's fields. A time limit beyond a day is sent as a day; a body limit
// beyond kMaxBodyLimit as that; a URL longer than kMaxUrl is refused (no response).
constexpr long long kMaxLimitMs = 24LL * 60 * 60 * 1000;  // milliseconds
constexpr std::size_t kMaxBodyLimit = 64 << 20;           // bytes
constexpr std::size_t kMaxUrl = 8192;                     // bytes
// Two numbers of at most 10 digits (kMaxLimitMs and kMaxBodyLimit have 8), two line feeds, a URL.
constexpr std::size_t kMaxRequest = 10 + 1 + 10 + 1 + kMaxUrl;  // bytes

// Sends all of `data` on `fd`; false when the other end has gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// ---- The transfer process ----

// The libcurl functions the transfer uses, looked up in the library loaded with dlopen.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) setopt = nullptr;
  decltype(&::curl_easy_perform) perform = nullptr;
  decltype(&::curl_easy_getinfo) getinfo = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

template <class Function>
bool symbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// libcurl of the OpenSSL flavour, or else of the GnuTLS one; false when neither loads.
bool loadCurl(Curl& curl) {
  void* library = nullptr;
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
    library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library) break;
  }
  return library && symbol(library, "curl_global_init", curl.global_init) &&
         symbol(library, "curl_easy_init", curl.easy_init) &&
         symbol(library, "curl_easy_setopt", curl.setopt) &&
         symbol(library, "curl_easy_perform", curl.perform) &&
         symbol(library, "curl_easy_getinfo", curl.getinfo) &&
         symbol(library, "curl_url", curl.url) && symbol(library, "curl_url_set", curl.url_set) &&
         symbol(library, "curl_url_get", curl.url_get) &&
         symbol(library, "curl_url_cleanup", curl.url_cleanup) &&
         symbol(library, "curl_free", curl.free);
}

// The transfer's own state, touched by curl's callbacks.
struct Received {
  const Curl* curl = nullptr;
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  std::size_t body = 0;       // bytes of the body handed on so far
  bool headers_done = false;  // the final (non-1xx) header block has ended and its status is sent
  bool gone = false;          // the requesting process no longer reads
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Received*>(user);
  const size_t bytes = size * count;
  const size_t room = t->max_body - t->body;
  const size_t kept = std::min(bytes, room);
  if (!sendAll(kTransferFd, std::string_view(data, kept))) {
    t->gone = true;
    return 0;
  }
  t->body += kept;
  // A short count ends the transfer: nothing beyond the limit is read.
  return bytes <= room ? bytes : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Received*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (!t->headers_done && (line == "\r\n" || line == "\n")) {
    // A blank line ends a header block; informational (1xx) blocks and a proxy's answer to
    // CONNECT (whose code is not the response's) come before the final one.
    long status = 0;
    t->curl->getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      const auto code = static_cast<std::uint32_t>(status);
      const char record[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                              static_cast<char>(code >> 8), static_cast<char>(code)};
      if (!sendAll(kTransferFd, std::string_view(record, sizeof record))) {
        t->gone = true;
        return 0;
      }
      t->headers_done = true;
    }
  }
  return bytes;
}

// The proxy for `url`: HTTPS_PROXY or https_proxy for an "https" URL whose host is neither
// loopback nor exempted by NO_PROXY (NoProxyCovers, read as on Windows), none otherwise. Set
// explicitly so that curl's wider reading of the environment (ALL_PROXY, http_proxy for loopback
// origins) does not apply. The environment is the requesting process's, as it was when the
// request was made.
std::string proxyFor(const Curl& curl, const std::string& url) {
  CURLU* parsed = curl.url();
  std::string proxy;
  char* scheme = nullptr;
  char* host = nullptr;
  if (parsed && curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl.url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl.url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      std::string_view(scheme) == "https" && !IsLoopbackHost(host) &&
      !NoProxyCovers(FromEnvironment({"NO_PROXY", "no_proxy"}), host)) {
    proxy = FromEnvironment({"HTTPS_PROXY", "https_proxy"});
  }
  curl.free(scheme);
  curl.free(host);
  if (parsed) curl.url_cleanup(parsed);
  return proxy;
}

// One request, as the requesting side writes it.
struct Request {
  long long limit_ms = 0;
  std::size_t max_body = 0;
  std::string url;
};

// A number as std::to_string writes one: decimal digits without sign, blank or leading zero,
// at most `max`; nullopt for anything else.
std::optional<unsigned long long> canonicalNumber(std::string_view text, unsigned long long max) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// True for an "http" or "https" URL (scheme in any letter case) of at most kMaxUrl bytes with
// something after the scheme and no control character or blank anywhere.
bool wellFormedUrl(std::string_view url) {
  if (url.size() > kMaxUrl) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon + 3 == url.size()) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// The request `text`, or nullopt unless it is exactly "<time limit>\n<body limit>\n<URL>" with
// each field well-formed and in its bounds.
std::optional<Request> parseRequest(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto limit_ms = canonicalNumber(text.substr(0, first), kMaxLimitMs);
  const auto max_body = canonicalNumber(text.substr(first + 1, second - first - 1), kMaxBodyLimit);
  const std::string_view url = text.substr(second + 1);
  if (!limit_ms || !max_body || !wellFormedUrl(url)) return std::nullopt;
  return Request{.limit_ms = static_cast<long long>(*limit_ms),
                 .max_body = static_cast<std::size_t>(*max_body),
                 .url = std::string(url)};
}

// The whole request, read to the end of the stream; nullopt when the stream fails, goes beyond
// kMaxRequest bytes or does not hold one request.
std::optional<Request> readRequest() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(kTransferFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxRequest) return std::nullopt;
  }
  return parseRequest(text);
}

// True when kTransferFd is this process's end of a socket pair that its parent made: a Unix
// stream socket whose peer, as the kernel recorded it when the pair was made, is the parent
// process and runs as this process's user.
bool parentsSocket() {
  struct stat status {};
  if (::fstat(kTransferFd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(kTransferFd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return false;
  }
  size = sizeof type;
  if (::getsockopt(kTransferFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  ucred peer{};
  size = sizeof peer;
  return ::getsockopt(kTransferFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof peer && peer.pid > 0 && peer.pid == ::getppid() && peer.uid == ::getuid();
}

// Serves the request on kTransferFd with libcurl.
void serveTransfer() {
  const std::optional<Request> request = readRequest();
  Curl curl;
  if (!request || !loadCurl(curl)) return;
  const std::string& url = request->url;
  // Plain HTTP needs no TLS library set up (OpenSSL reads its configuration for that).
  const bool plain =
      url.size() >= 7 && std::equal(url.begin(), url.begin() + 7, "http://", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      });
  if (curl.global_init(plain ? CURL_GLOBAL_NOTHING : CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  Received t;
  t.curl = &curl;
  t.max_body = request->max_body;
  t.easy = curl.easy_init();
  if (!t.easy) return;
  const std::string proxy = proxyFor(curl, url);
  curl.setopt(t.easy, CURLOPT_URL, url.c_str());
  curl.setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(request->limit_ms, 1LL)));
  curl.setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
  curl.setopt(t.easy, CURLOPT_PROXY, proxy.c_str());
  // NO_PROXY has been applied by proxyFor; curl must not read it again its own way.
  curl.setopt(t.easy, CURLOPT_NOPROXY, "");
  curl.setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl.setopt(t.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.setopt(t.easy, CURLOPT_HEADERDATA, &t);
  // However it ends (its end, the time limit, a failed read, the body limit), what was sent is
  // the answer: the status once the final headers were in, and the body that arrived.
  curl.perform(t.easy);
}

// Run before main in every program that holds this file: in a transfer process it serves the
// request and ends the process; elsewhere it does nothing, and where it finds the variable
// without the parent's socket it removes the variable and lets the program run. Its priority
// puts it before the program's own static constructors, so nothing it reaches may depend on a
// global that is initialised dynamically (by a constructor or a value computed at start): none
// of the program's has been initialised yet, and in a transfer process none ever is (it ends
// with _exit).
__attribute__((constructor(101))) void runAsTransferProcess() {
  const char* fd = std::getenv(kTransferVariable);
  if (!fd) return;
  const bool transfer = std::string_view(fd) == kTransferFdText && parentsSocket();
  ::unsetenv(kTransferVariable);
  if (!transfer) return;
  // Ends with the thread that waits for it, should that process end first.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A peer that has gone makes a write fail instead of ending the process unannounced.
  ::signal(SIGPIPE, SIG_IGN);
  serveTransfer();
  // The end of the stream is the end of the answer: told before the process is taken down.
  ::close(kTransferFd);
  ::_exit(0);
}

// ---- The requesting side ----

// Starts the transfer process with `environment`, its end of the pair being `child_end`; its
// process id, or -1 when it could not be started.
pid_t startTransferProcess(int child_end, const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  std::string marker = std::string(kTransferVariable) + "=" + kTransferFdText;
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  char name[] = "kx-https-transfer";
  char* argv[] = {name, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Nothing of this process but its standard error and the pair: no standard input or output
  // (the program's output is the user's), no socket or file of the running program. The pair
  // is placed first, since its number may be one of 0 to 2 where those were closed.
  ::posix_spawn_file_actions_adddup2(&actions, child_end, kTransferFd);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kTransferFd + 1);
  // Signals as a new program has them, whatever this thread blocks.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data()) != 0) {
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return pid;
}

// Reads the answer from `fd` until its end; kills `pid` once `deadline` has passed (it should
// have ended by its own limit then), after which the end comes at once.
std::string readAnswer(int fd, pid_t pid, Clock::time_point deadline) {
  std::string answer;
  bool killed = false;
  char buffer[16384];
  for (;;) {
    int wait_ms = -1;
    if (!killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      }
    }
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// Waits for process `pid` to end and reaps it.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

TransferOutcome transfer(Exchange& exchange, const std::string& request,
                         const std::vector<std::string>& environment, std::size_t max_body,
                         Clock::time_point deadline) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const pid_t pid = startTransferProcess(pair[1], environment);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return {};
  }
  // The request is small enough for the socket's buffer: this does not wait for the child.
  sendAll(pair[0], request);
  ::shutdown(pair[0], SHUT_WR);
  std::string answer;
  // A stop kills the process; its pid stays valid until it is reaped, after the interrupt has
  // been withdrawn.
  if (exchange.Publish([pid] { ::kill(pid, SIGKILL); })) {
    answer = readAnswer(pair[0], pid, deadline);
    exchange.Withdraw();
  } else {
    ::kill(pid, SIGKILL);
  }
  ::close(pair[0]);
  // The process has closed its end and is on its way out, but taking down a process that mapped
  // libcurl's libraries lasts about a millisecond: it is reaped once the caller has the answer.
  TransferOutcome outcome{.response = std::nullopt, .after = [pid] { reap(pid); }};
  if (answer.size() < 4) return outcome;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(answer[i] & 0xff); };
  const std::uint32_t status = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  answer.erase(0, 4);
  if (answer.size() > max_body) answer.resize(max_body);
  outcome.response = HttpsResponse{.status = static_cast<int>(status), .body = std::move(answer)};
  return outcome;
}

}  // namespace

// The environment is copied here, on the caller's thread: the transfer process gets it as it is
// now, and a later change of the environment on another thread cannot meet the copy.
Transfer PrepareTransfer(std::string url, const HttpsLimits& limits, Clock::time_point deadline) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kTransferVariable) + "=")) {
      environment.emplace_back(*entry);
    }
  }
  const long long limit_ms = std::clamp<long long>(
      std::chrono::ceil<std::chrono::milliseconds>(limits.total).count(), 0, kMaxLimitMs);
  std::string request = std::to_string(limit_ms) + "\n" +
                        std::to_string(std::min(limits.max_body, kMaxBodyLimit)) + "\n" + url;
  return [request = std::move(request), environment = std::move(environment),
          max_body = limits.max_body, deadline](Exchange& exchange) {
    return transfer(exchange, request, environment, max_body, deadline);
  };
}

}  // namespace kx::platform::https
