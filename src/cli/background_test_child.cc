// A stand-in for the background child in the launcher's tests. KX_TEST_CHILD chooses what it does:
//   "connect"    records, reports success and ends;
//   "fail"       records, reports a failure, writes a last log line and ends;
//   "hostile"    records, reports success with an address full of terminal controls, and ends;
//   "hostile-fail" records, reports a failure whose words hold terminal controls, and ends;
//   "exit"       ends at once without a report;
//   "silent"     records, then waits without writing anything until it is stopped;
//   "interrupt"  records, interrupts its launcher (SIGINT), then waits (POSIX only).
// The record, in the file that KX_TEST_RECORD names, is the process id on the first line, then
// one "arg:" line per argument and one "env:" line per environment entry. A line on standard
// error lands in the log that the launcher gave the child.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

long processId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

void record(int argc, char** argv) {
  const char* path = std::getenv("KX_TEST_RECORD");
  if (path == nullptr) return;
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  std::fprintf(file, "%ld\n", processId());
  for (int i = 1; i < argc; ++i) std::fprintf(file, "arg:%s\n", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) std::fprintf(file, "env:%s\n", *entry);
  std::fclose(file);
}

void report(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

[[noreturn]] void waitToBeStopped() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_variable = std::getenv("KX_TEST_CHILD");
  const std::string_view mode = mode_variable != nullptr ? mode_variable : "";
  std::fputs("test child started\n", stderr);
  std::fflush(stderr);
  if (mode == "exit") return 0;
  record(argc, argv);
  if (mode == "connect") {
    report("{\"address\":\"tcp://tunnel.test:4242\"}\n");
    return 0;
  }
  if (mode == "hostile") {
    report("{\"address\":\"tcp://a\\u001b]0;t\\u0007\\u009b2J\\nConnected: forged\"}\n");
    return 0;
  }
  if (mode == "hostile-fail") {
    report("{\"error\":\"refused\\u001b[2J\\r\\u0085\"}\n");
    return 1;
  }
  if (mode == "fail") {
    report("{\"error\":\"invalid or unknown tunnel code\"}\n");
    std::fputs("invalid or unknown tunnel code\n", stderr);
    return 1;
  }
#ifndef _WIN32
  if (mode == "interrupt") ::kill(::getppid(), SIGINT);
#endif
  waitToBeStopped();
}
